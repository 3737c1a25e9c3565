// The commands added beside the nine: releasing records one by one
// (Map_free, Scan_free, Randomizer_free), loading an image into a map
// (Map_set), and the warning for a name of no command.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "gateway_calls.h"
#include "mex_host.h"

namespace {

using namespace gateway_calls;
using mex_host::scalar;

// Tests here leave records unfreed, and the warning test needs a module that has not warned yet,
// so the host is reset after each test and none inherits the state of the one before.
class GatewayRelease : public ::testing::Test {
protected:
    void TearDown() override { mex_host::reset(); }
};

// Every record kind, with the command that frees it and one that reads it.
struct Kind {
    const char* what;
    const char* free_command;
    const char* read_command;
    // A function rather than ready handles, so that the records come into being inside the test
    // loop, after the block count has been taken. The handle to read must come first, since the
    // read command gets only that one.
    std::function<Arguments()> make;  // the free command's arguments
};

std::vector<Kind> kinds() {
    return {
        {"map", "Map_free", "Map_disp", [] { return Arguments{make_map(8, 1)}; }},
        {"scan", "Scan_free", "Scan_disp",
         [] {
             const ScanHandles scan = make_scan(LaserFields{}, 2);
             // With the macOS layout Scan_init also returns a laser handle, and Scan_free takes
             // both. Otherwise the laser pointer is null and must stay out of the list.
             return TARNWICK_MACOS_VARIANT ? Arguments{scan.scan, scan.laser} : Arguments{scan.scan};
         }},
        {"randomizer", "Randomizer_free", "", [] { return Arguments{make_randomizer(7)}; }},
    };
}

TEST_F(GatewayRelease, AFreedHandleIsRefusedLikeAStaleOne) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.what);
        const std::size_t before = mex_host::persistent_blocks();
        const Arguments arguments = kind.make();
        EXPECT_EQ(error_of(0, kind.free_command, arguments), "");
        // The argument arrays still hold the old addresses after the first free, so this call
        // passes exactly the same handles again.
        EXPECT_EQ(error_of(0, kind.free_command, arguments), "tarnwick:unknownHandle")
            << "a second free of the same handle";
        // A kind may have no reading command; its check then ends with the second free.
        if (*kind.read_command != '\0') {
            EXPECT_EQ(error_of(0, kind.read_command, {arguments[0]}), "tarnwick:unknownHandle");
        }
        // The record's contents are gone; only its small block is held back.
        EXPECT_LE(mex_host::persistent_blocks(), before + arguments.size());
    }
    const std::vector<mxArray*> found =
        run(3, "rmhcPositionSearch", {position_struct(0, 0, 0), make_map(8, 1),
                                      make_scan(LaserFields{}, 1).scan, laser_struct(LaserFields{}),
                                      scalar(10), scalar(1), scalar(5), make_randomizer(1)});
    EXPECT_EQ(found.size(), 3u) << "the module goes on working after the frees";
}

TEST_F(GatewayRelease, ANewRecordDoesNotTakeTheAddressOfOneJustFreed) {
    const mxArray* old_map = make_map(8, 1);
    run(0, "Map_free", {old_map});
    for (int i = 0; i < 50; ++i) {
        const mxArray* map = make_map(8, 1);
        // The new maps stay alive, so each round needs yet another address. record only copies the
        // pointer out of the handle, which makes it usable on the freed map; the result must not
        // be dereferenced. Were an address reused at once, the stale handle would silently name
        // the new map.
        ASSERT_NE(record<Map>(map), record<Map>(old_map));
    }
    EXPECT_EQ(error_of(0, "Map_get", {old_map}), "tarnwick:unknownHandle");
}

// Each round frees three records, or four with the macOS layout. Block counts are compared only at
// points where a round's own records have been freed, so what remains is what the module holds
// back.
TEST_F(GatewayRelease, ASessionMakingAndFreeingMapsInALoopStaysBounded) {
    const std::size_t blocks_at_start = mex_host::persistent_blocks();
    std::size_t blocks_after_warm_up = 0;
    for (int i = 0; i < 6000; ++i) {
        const mxArray* map = make_map(64, 1);
        const ScanHandles scan = make_scan(LaserFields{}, 1);
        const mxArray* randomizer = make_randomizer(i);
        run(0, "Map_free", {map});
        run(0, "Scan_free", TARNWICK_MACOS_VARIANT ? Arguments{scan.scan, scan.laser} : Arguments{scan.scan});
        run(0, "Randomizer_free", {randomizer});
        // By now 2001 rounds have freed at least 6003 records. If the held-back blocks were still
        // growing here, the 3999 rounds that follow would raise the final count and break the
        // equality below.
        if (i == 2000) {
            blocks_after_warm_up = mex_host::persistent_blocks();
        }
    }
    // Shows that freed blocks really are held back; without it the equality below would also pass
    // if nothing were.
    EXPECT_GT(blocks_after_warm_up, blocks_at_start);
    EXPECT_EQ(mex_host::persistent_blocks(), blocks_after_warm_up)
        << "once the quarantine is full, every free gives back as much as a make takes";
    mex_host::clear_mex();
    EXPECT_EQ(mex_host::persistent_blocks(), 0u) << "clearing the module releases the held-back blocks too";
}

TEST_F(GatewayRelease, TheRandomizerIsFreedByTheValueOfItsHandle) {
    const mxArray* randomizer = make_randomizer(3);
    // The address passes through a double, which is exact for integers up to 2^53. The later free
    // through the original handle must then fail, which proves that both forms named the same
    // record.
    const double value = static_cast<double>(reinterpret_cast<intptr_t>(record<void>(randomizer)));
    EXPECT_EQ(error_of(0, "Randomizer_free", {scalar(value)}), "");
    EXPECT_EQ(error_of(0, "Randomizer_free", {randomizer}), "tarnwick:unknownHandle");
}

TEST_F(GatewayRelease, FreeCommandsRefuseWhatIsNotTheirs) {
    const mxArray* map = make_map(8, 1);
    const ScanHandles scan = make_scan(LaserFields{}, 1);
    const mxArray* randomizer = make_randomizer(1);
    struct Case {
        const char* what;
        const char* command;
        Arguments arguments;
        int nlhs;
        const char* identifier;
    };
    // The cases share three live records, so none may free anything. The 4096 has a handle's class
    // but names no record, while the double is refused for its class, although Randomizer_free
    // does accept a double.
    const std::vector<Case> cases = {
        {"a scan for a map", "Map_free", {scan.scan}, 0, "tarnwick:wrongHandleKind"},
        {"a map for a scan", "Scan_free", {map}, 0, "tarnwick:wrongHandleKind"},
        {"a map for a randomizer", "Randomizer_free", {map}, 0, "tarnwick:wrongHandleKind"},
        {"a made-up map", "Map_free", {mex_host::int64_scalar(4096)}, 0, "tarnwick:unknownHandle"},
        {"a double for a map", "Map_free", {scalar(1)}, 0, "tarnwick:invalidHandle"},
        {"nothing to free", "Scan_free", {}, 0, "tarnwick:missingArgument"},
        {"an output asked of a free", "Map_free", {map}, 1, "tarnwick:tooManyOutputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.nlhs, c.command, c.arguments), c.identifier);
    }
    // Every record is still there.
    EXPECT_EQ(error_of(0, "Map_disp", {map}), "");
    EXPECT_EQ(error_of(0, "Scan_disp", {scan.scan}), "");
    // The randomizer is checked by freeing it: success means that the refused calls left it in
    // place.
    EXPECT_EQ(error_of(0, "Randomizer_free", {randomizer}), "");
}

// ---- Map_set -------------------------------------------------------------------------

TEST_F(GatewayRelease, MapSetLoadsTheImageThatMapGetReturns) {
    const mxArray* source = make_map(16, 1.6);
    const ScanHandles scan = make_scan(LaserFields{}, 1);
    // The sweep length must equal the default scan_size of 12. Beams 3 and 10 read 0, beam 5 reads
    // 20, and the others run from 900 to 1307 mm.
    update_scan(scan, sweep(12), 200, {0, 0});
    // The map has 100 mm per pixel, so (800, 800) is its centre and the hole width of 200 mm spans
    // two pixels.
    run(0, "Map_update", {source, scan.scan, position_struct(800, 800, 30), scalar(50), scalar(200)});
    const mxArray* picture = run(1, "Map_get", {source})[0];

    const mxArray* target = make_map(16, 1.6);
    run(0, "Map_set", {target, picture});
    EXPECT_EQ(image(target), image(source));
    // Map_get gives only eight bits per pixel, so equal images cannot show what the low byte
    // holds; the record itself is read for that. An image byte of 200, for example, must be stored
    // as 51200.
    const Map& loaded = *record<Map>(target);
    const auto* bytes = static_cast<const uint8_t*>(mxGetData(picture));
    for (int i = 0; i < 16 * 16; ++i) {
        ASSERT_EQ(loaded.pixels[i], bytes[i] * 256) << "pixel " << i << ": the low byte is 0";
    }
}

TEST_F(GatewayRelease, MapSetChecksTheImageClassAndSize) {
    const mxArray* map = make_map(8, 1);
    const std::vector<uint8_t> before = image(map);
    struct Case {
        const char* what;
        const mxArray* image;
        const char* identifier;
    };
    // int8 is as wide as uint8, so the class itself must be checked and not just the element size.
    // Likewise 1 x 64 matches 8 x 8 in element count, so both dimensions must be compared.
    const std::vector<Case> cases = {
        {"doubles", mex_host::numeric(mxDOUBLE_CLASS, 8, 8), "tarnwick:wrongType"},
        {"int8", mex_host::numeric(mxINT8_CLASS, 8, 8), "tarnwick:wrongType"},
        {"uint16", mex_host::numeric(mxUINT16_CLASS, 8, 8), "tarnwick:wrongType"},
        {"text", mex_host::text("image"), "tarnwick:wrongType"},
        {"7 x 8", mex_host::numeric(mxUINT8_CLASS, 7, 8), "tarnwick:sizeMismatch"},
        {"8 x 9", mex_host::numeric(mxUINT8_CLASS, 8, 9), "tarnwick:sizeMismatch"},
        {"1 x 64, as many bytes", mex_host::numeric(mxUINT8_CLASS, 1, 64), "tarnwick:sizeMismatch"},
        {"empty", mex_host::numeric(mxUINT8_CLASS, 0, 0), "tarnwick:sizeMismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(error_of(0, "Map_set", {map, c.image}, &message), c.identifier);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(message.rfind("Map_set: argument 2 (image)", 0), 0u) << message;
        EXPECT_EQ(image(map), before) << "a rejected image leaves the map as it was";
    }
    EXPECT_EQ(error_of(0, "Map_set", {map}), "tarnwick:missingArgument");
    run(0, "Map_free", {map});
    // The image is of the right class and size, leaving the freed handle as the only reason to
    // refuse.
    EXPECT_EQ(error_of(0, "Map_set", {map, mex_host::numeric(mxUINT8_CLASS, 8, 8)}), "tarnwick:unknownHandle");
}

// ---- Names of no command ---------------------------------------------------------------

TEST_F(GatewayRelease, ANameOfNoCommandWarnsOncePerLoadOfTheModule) {
    // Calls the host directly because run keeps only the outputs and would drop the warnings.
    const auto warnings_of = [](const Arguments& arguments) {
        return mex_host::call(1, arguments).warnings;
    };
    const std::vector<std::string> once = {"tarnwick:unknownCommand"};
    EXPECT_EQ(warnings_of({mex_host::text("Map_Init"), scalar(8), scalar(1)}), once);
    EXPECT_TRUE(warnings_of({mex_host::text("map_free")}).empty()) << "the second unknown name";
    EXPECT_TRUE(warnings_of({scalar(3)}).empty());
    EXPECT_TRUE(warnings_of({mex_host::text("Map_init"), scalar(8), scalar(1)}).empty());

    mex_host::clear_mex();
    // Runs before any unknown name in the new load, so the silence cannot come from a warning
    // already spent.
    EXPECT_TRUE(warnings_of({mex_host::text("Map_init"), scalar(8), scalar(1)}).empty())
        << "a known command never warns";
    EXPECT_EQ(warnings_of({}), once) << "after the module was cleared, and for a call without a name";
    // The one warning of this load is spent, so an unknown name now leaves no trace but an unset
    // output.
    const mex_host::CallResult quiet = mex_host::call(1, {mex_host::text("Nothing")});
    EXPECT_EQ(quiet.outputs[0], nullptr);
    EXPECT_EQ(quiet.printed, "");
}

}  // namespace
