/*
 * Cuts lines into fields, turns fields into numbers and walks the rows of a comma-separated file.
 * The splitters return views into the caller's line, so that text must outlive them. The parsers
 * consume a whole field or throw an InputError carrying the place. for_each_csv_row reads through
 * TextLines, uses split_fields to spot blank lines and split_commas for the columns, and leaves
 * parsing to its callback.
 */
#include "io/text_fields.h"

#include <charconv>
#include <cmath>

#include "io/input_file.h"
#include "io/text_lines.h"

namespace tarnwick {

namespace {

std::string place(const std::string& file, int line) {
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

InputError::InputError(const std::string& file, int line, const std::string& message)
    : std::runtime_error(place(file, line) + ": " + message), file_(file), line_(line),
      message_(message) {}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // After trailing blanks start equals i, and no empty field is added.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::vector<std::string_view> split_commas(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        // Without a further comma the count is npos, which takes the rest of the line. "a,,b"
        // gives three fields and an empty line gives one empty field, so the result has at least
        // one entry.
        fields.push_back(trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

double parse_finite(std::string_view field, const char* what, const std::string& file, int line) {
    // from_chars takes no leading '+'; accept it as every other reader does.
    std::string_view digits = field;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing stops at the first character that does not fit, so "1.5x" is refused here, while
    // "1e999" is consumed whole and falls to the next check.
    if (digits.empty() || error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        throw InputError(file, line, std::string(what) + " '" + std::string(field) + "' is not a number");
    }
    // from_chars reads "inf" and "nan" without an error, hence the isfinite test.
    if (error == std::errc::result_out_of_range || !std::isfinite(value)) {
        throw InputError(file, line, std::string(what) + " '" + std::string(field) + "' is not finite");
    }
    return value;
}

int32_t parse_int32(std::string_view field, const char* what, const std::string& file, int line) {
    std::string_view digits = field;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "12.0" stops at the dot and is refused, although its value is whole.
    if (digits.empty() || error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        throw InputError(file, line, std::string(what) + " '" + std::string(field) + "' is not an integer");
    }
    if (error == std::errc::result_out_of_range) {
        throw InputError(file, line, std::string(what) + " '" + std::string(field) + "' does not fit in 32 bits");
    }
    return value;
}

void for_each_csv_row(const std::string& path,
                      const std::function<void(const std::vector<std::string_view>&, int)>& row) {
    InputFile input(path);
    TextLines lines(input.stream(), input.name());
    std::string text;
    while (lines.next(text)) {
        const int line = lines.line();
        if (split_fields(text).empty() || text.front() == '#') continue;
        const auto fields = split_commas(text);
        const char first = fields[0].empty() ? '\0' : fields[0].front();
        const bool numeric = (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
        if (line == 1 && !numeric) continue;  // the column names
        // The views point into text, which the next read overwrites, so a callback must copy what
        // it keeps.
        row(fields, line);
    }
}

}  // namespace tarnwick
