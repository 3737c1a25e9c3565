// An input opened for reading, "-" meaning standard input. Read from its
// stream's buffer (std::streambuf::sbumpc and friends): a failing read()
// then throws std::system_error with the system's reason instead of passing
// for the end of the file, as std::istream would let it. Reads never seek,
// so pipes and terminals work as well as files.
#ifndef TARNWICK_IO_INPUT_FILE_H
#define TARNWICK_IO_INPUT_FILE_H

#include <array>
#include <istream>
#include <streambuf>
#include <string>

namespace tarnwick {

class InputFile {
public:
    // Throws InputError naming the file when it cannot be opened.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::istream& stream() { return stream_; }
    // The name to report: the path, or "standard input" for "-".
    const std::string& name() const { return name_; }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(int fd) : fd_(fd) {}

    protected:
        int_type underflow() override;

    private:
        int fd_;
        std::array<char, 1 << 16> bytes_{};
    };

    int fd_ = -1;
    bool owned_ = false;
    std::string name_;
    Buffer buffer_;
    std::istream stream_;
};

// True for the path that names standard input.
inline bool is_standard_input(const std::string& path) { return path == "-"; }

}  // namespace tarnwick

#endif  // TARNWICK_IO_INPUT_FILE_H
