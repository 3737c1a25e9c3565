// An input opened for reading, "-" meaning standard input. Read from its
// stream's buffer (std::streambuf::sbumpc and friends): a failing read()
// then throws std::system_error with the system's reason instead of passing
// for the end of the file, as std::istream would let it. Reads never seek,
// so pipes and terminals work as well as files. A gzip-compressed input
// (as public logs are shipped) is recognised by its first bytes and read
// decompressed; damaged or cut compressed data throws InputError.
#ifndef TARNWICK_IO_INPUT_FILE_H
#define TARNWICK_IO_INPUT_FILE_H

#include <array>
#include <cstddef>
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
        Buffer(int fd, const std::string& name);
        ~Buffer() override;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;

    protected:
        int_type underflow() override;

    private:
        // Raw bytes from the file into raw_ (after any left there); 0 at its end.
        size_t read_raw();
        size_t inflate_some();

        int fd_;
        const std::string& name_;
        bool started_ = false;
        bool compressed_ = false;
        bool member_open_ = false;  // inside a gzip member, not at its end
        void* inflater_ = nullptr;  // z_stream, kept out of this header
        std::array<char, 1 << 16> raw_{};
        size_t raw_begin_ = 0, raw_end_ = 0;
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
