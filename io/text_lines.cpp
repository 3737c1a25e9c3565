/*
 * Pulls lines byte by byte from a stream's buffer, numbers them, and can hand lines out again.
 * next() first serves what put_back left, without repeating the checks made when those lines were
 * read, then continues from the buffer. Using the buffer directly lets its exceptions reach
 * next(), where istream's own functions would by default just set a flag. The buffer is borrowed,
 * so the stream must outlive the reader.
 */
#include "io/text_lines.h"

#include <exception>
#include <utility>

namespace tarnwick {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Blank, or a comment: nothing a cut could have changed the meaning of.
bool harmless_when_cut(const std::string& line) {
    for (const char c : line) {
        if (c == '#') return true;
        if (c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
}

}  // namespace

CutLineError::CutLineError(const std::string& file, int line)
    : InputError(file, line, "the file ends inside this line (no newline after it): it may have been cut short") {}

TextLines::TextLines(std::istream& in, std::string file) : buffer_(in.rdbuf()), file_(std::move(file)) {}

void TextLines::put_back(std::vector<std::string> lines) {
    // Three lines read and put back take line_ from 3 to 0, so they come out as 1 to 3 again.
    line_ -= static_cast<int>(lines.size());
    replay_ = std::move(lines);
    replayed_ = 0;
}

bool TextLines::next(std::string& line) {
    if (replayed_ < replay_.size()) {
        line = std::move(replay_[replayed_++]);
        ++line_;
        return true;
    }
    line.clear();
    bool ended_by_newline = false;
    try {
        using traits = std::streambuf::traits_type;
        for (auto c = buffer_->sbumpc(); c != traits::eof(); c = buffer_->sbumpc()) {
            if (c == '\n') {
                ended_by_newline = true;
                break;
            }
            // Tested before the append: a line of exactly kMaxLineBytes passes, one byte more is
            // refused.
            if (line.size() == kMaxLineBytes) {
                throw InputError(file_, line_ + 1,
                                 "the line is longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB");
            }
            line.push_back(traits::to_char_type(c));
        }
    } catch (const InputError&) {
        // InputError is a std::exception too; without this clause the next one would reword the
        // length error as a read error.
        throw;
    } catch (const std::exception& error) {
        throw InputError(file_, line_ + 1, std::string("cannot read the file: ") + error.what());
    }
    if (at_start_) {
        at_start_ = false;
        if (line.compare(0, 3, kByteOrderMark) == 0) line.erase(0, 3);
    }
    // After a final newline nothing is left, so no extra empty line is reported; an empty line
    // that has its newline is still returned.
    if (!ended_by_newline && line.empty()) return false;
    ++line_;
    if (!ended_by_newline && !harmless_when_cut(line)) throw CutLineError(file_, line_);
    return true;
}

}  // namespace tarnwick
