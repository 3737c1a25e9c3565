// Strict reading of the numbers in text files: every log reader and the
// trajectory reader go through these, so a malformed or non-finite number is
// reported the same way everywhere, with the file and the line.
#ifndef TARNWICK_IO_TEXT_FIELDS_H
#define TARNWICK_IO_TEXT_FIELDS_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// An input error that names its place: "FILE:LINE: message" (line 0: the
// file as a whole, "FILE: message").
class InputError : public std::runtime_error {
public:
    InputError(const std::string& file, int line, const std::string& message);
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    const std::string& message() const { return message_; }

private:
    std::string file_;
    int line_;
    std::string message_;
};

// The fields of a line separated by blanks (spaces, tabs, a trailing '\r').
std::vector<std::string_view> split_fields(std::string_view line);

// The fields of a line separated by commas, blanks around each trimmed.
std::vector<std::string_view> split_commas(std::string_view line);

// A finite decimal number, the whole field consumed; "what" names the field
// in the message. Correctly rounded, so every reader sees the same double.
double parse_finite(std::string_view field, const char* what, const std::string& file, int line);

// A decimal integer that fits in 32 bits, the whole field consumed.
int32_t parse_int32(std::string_view field, const char* what, const std::string& file, int line);

// Calls row(fields, line) for every data row of a comma-separated file:
// blank lines, '#' comments and a first line that does not start with a
// number (the column names) are skipped. A file that cannot be opened is an
// InputError.
void for_each_csv_row(const std::string& path,
                      const std::function<void(const std::vector<std::string_view>&, int)>& row);

}  // namespace tarnwick

#endif  // TARNWICK_IO_TEXT_FIELDS_H
