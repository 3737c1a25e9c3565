// The lines of a text input, as every reader of logs and CSV files takes
// them: a UTF-8 byte-order mark at the start is dropped, a read error is an
// InputError (never the end of the file), a line may be at most
// kMaxLineBytes long (a file of one endless line is refused without being
// held), and a last line that the end of the file cuts off (no newline) is
// refused unless it is blank or a '#' comment: its last number may be cut.
#ifndef TARNWICK_IO_TEXT_LINES_H
#define TARNWICK_IO_TEXT_LINES_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "io/text_fields.h"

namespace tarnwick {

// 4 MiB: a sweep line of 100 000 beams of 11 characters and more.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 22;

// The error for a last line without its newline; readers that may skip bad
// lines can skip this one.
class CutLineError : public InputError {
public:
    CutLineError(const std::string& file, int line);
};

class TextLines {
public:
    // Reads in's buffer directly; file names the input in messages.
    TextLines(std::istream& in, std::string file);

    // The next line without its newline (a '\r' before it stays): false at
    // the end of the input. Throws InputError (CutLineError for a cut last
    // line) naming the file and line.
    bool next(std::string& line);

    // The number of the line that next() returned last, from 1.
    int line() const { return line_; }
    const std::string& file() const { return file_; }

    // Hands these lines out again, in order and with their numbers, before
    // reading on: for a caller that looked at the first lines to decide
    // which reader the input needs.
    void put_back(std::vector<std::string> lines);

private:
    std::streambuf* buffer_;
    std::string file_;
    int line_ = 0;
    bool at_start_ = true;
    std::vector<std::string> replay_;
    std::size_t replayed_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_IO_TEXT_LINES_H
