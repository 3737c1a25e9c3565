// Maps the first sweeps of a log with the SLAM library's session, writes the
// map files, reads them back and localises the same sweeps on the map from
// the first pose of the mapping run, as `tarnwick localize` would.
#include <cmath>
#include <cstdio>
#include <string>

#include "io/map_reader.h"
#include "io/sweep_log.h"
#include "slam/localization_session.h"
#include "slam/slam_session.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: localize_a_log LOG FOLDER\n");
        return 2;
    }
    const std::string folder = argv[2];
    tarnwick::SweepLog log = tarnwick::read_log(argv[1]);
    log.sweeps.resize(log.sweeps.size() < 60 ? log.sweeps.size() : 60);
    tarnwick::SlamSession slam(log.laser, tarnwick::sized_for_log(log, {}, tarnwick::MapSizing::explored));
    for (const tarnwick::Sweep& sweep : log.sweeps) slam.step(sweep);
    slam.write_outputs(folder + "/map");

    tarnwick::LocalizerSettings settings;
    settings.seed = 3;
    tarnwick::LocalizationSession session(tarnwick::StoredMap(folder + "/map/map.yaml"), log.laser, settings);
    session.start_at(slam.trajectory().front().pose);
    session.run(log);
    session.write_outputs(folder + "/localized");
    const Position& last = session.rows().back().sweep.pose;
    const Position& mapped = slam.trajectory().back().pose;
    const double off_mm = std::hypot(last.x_mm - mapped.x_mm, last.y_mm - mapped.y_mm);
    std::printf("localised %zu sweeps, the last %.0f mm from the mapping run's, %d recoveries\n",
                session.rows().size(), off_mm, session.recoveries());
    return session.rows().size() == log.sweeps.size() && off_mm < 300.0 ? 0 : 1;
}
