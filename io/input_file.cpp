/*
 * Supplies a std::istream from a file descriptor, inflating gzip data on the way. The stream calls
 * underflow whenever its get area is used up; the first call looks at the leading bytes and
 * settles whether the input is plain or compressed. Plain bytes are served straight from raw_,
 * while compressed ones pass from raw_ through inflate_some into bytes_. raw_begin_ and raw_end_
 * bound the raw bytes not yet used.
 */
#include "io/input_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "io/text_fields.h"

namespace tarnwick {

namespace {

int open_for_reading(const std::string& path) {
    if (is_standard_input(path)) return STDIN_FILENO;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw InputError(path, 0, std::string("cannot open the file: ") + std::strerror(errno));
    return fd;
}

z_stream& stream_of(void* inflater) { return *static_cast<z_stream*>(inflater); }

}  // namespace

// Members are initialised in the order the class declares them: buffer_ holds a reference to name_
// and copies fd_, so both must stay declared before it.
InputFile::InputFile(const std::string& path)
    : fd_(open_for_reading(path)), owned_(!is_standard_input(path)),
      name_(is_standard_input(path) ? "standard input" : path), buffer_(fd_, name_), stream_(&buffer_) {}

InputFile::~InputFile() {
    if (owned_) ::close(fd_);
}

InputFile::Buffer::Buffer(int fd, const std::string& name) : fd_(fd), name_(name) {}

InputFile::Buffer::~Buffer() {
    // Null for plain input, as underflow sets it only once zlib has been initialised. inflateEnd
    // must come before the delete, since it reaches zlib's own memory through the struct.
    if (inflater_) {
        inflateEnd(&stream_of(inflater_));
        delete &stream_of(inflater_);
    }
}

size_t InputFile::Buffer::read_raw() {
    if (raw_begin_ > 0) {  // keep what is left at the front
        std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
        raw_end_ -= raw_begin_;
        raw_begin_ = 0;
    }
    ssize_t got;
    do {
        // There must be free room behind raw_end_: a request for zero bytes would return 0 and
        // pass for the end of the file. Callers come here with raw_ empty or holding fewer than
        // two bytes.
        got = ::read(fd_, raw_.data() + raw_end_, raw_.size() - raw_end_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category());
    raw_end_ += static_cast<size_t>(got);
    return static_cast<size_t>(got);
}

// Decompressed bytes into bytes_; 0 at the end of the last member. Several
// gzip members one after another read as one text, as gzip itself does.
size_t InputFile::Buffer::inflate_some() {
    z_stream& z = stream_of(inflater_);
    for (;;) {
        if (raw_begin_ == raw_end_ && read_raw() == 0) {
            // Running out between two members is the normal end; inside one it means the file was
            // cut.
            if (member_open_) throw InputError(name_, 0, "the compressed file ends early");
            return 0;
        }
        if (!member_open_) {
            if (inflateReset(&z) != Z_OK) throw InputError(name_, 0, "the compressed data cannot be read");
            member_open_ = true;
        }
        z.next_in = reinterpret_cast<Bytef*>(raw_.data() + raw_begin_);
        z.avail_in = static_cast<uInt>(raw_end_ - raw_begin_);
        z.next_out = reinterpret_cast<Bytef*>(bytes_.data());
        z.avail_out = static_cast<uInt>(bytes_.size());
        const int status = inflate(&z, Z_NO_FLUSH);
        // zlib lowers avail_in by what it consumed, so the rest lies at the back: with raw_end_ at
        // 1000 and 200 left over, the next round starts at 800.
        raw_begin_ = raw_end_ - z.avail_in;
        if (status == Z_STREAM_END) {
            member_open_ = false;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            throw InputError(name_, 0, std::string("the compressed data is damaged: ") + (z.msg ? z.msg : "no reason given"));
        }
        const size_t made = bytes_.size() - z.avail_out;
        // A round may use input and yield no text, for instance on a member's header. Returning 0
        // then would look like the end, so the loop goes on.
        if (made > 0) return made;
    }
}

InputFile::Buffer::int_type InputFile::Buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!started_) {
        // Two bytes decide; a pipe may hand them over one at a time.
        while (raw_end_ < 2 && read_raw() > 0) {}
        started_ = true;
        compressed_ = raw_end_ >= 2 && static_cast<unsigned char>(raw_[0]) == 0x1f &&
                      static_cast<unsigned char>(raw_[1]) == 0x8b;
        if (compressed_) {
            auto* z = new z_stream{};
            if (inflateInit2(z, 16 + MAX_WBITS) != Z_OK) {  // 16: gzip wrapper only
                delete z;
                throw InputError(name_, 0, "cannot start reading the compressed data");
            }
            inflater_ = z;
        }
    }
    size_t made;
    if (compressed_) {
        made = inflate_some();
        if (made == 0) return traits_type::eof();
        setg(bytes_.data(), bytes_.data(), bytes_.data() + made);
    } else {
        if (raw_begin_ == raw_end_ && read_raw() == 0) return traits_type::eof();
        made = raw_end_ - raw_begin_;
        // Plain text is handed over from raw_ itself, no copy.
        setg(raw_.data() + raw_begin_, raw_.data() + raw_begin_, raw_.data() + raw_end_);
        // Marks the bytes as handed over. The next refill writes over them from the front, which
        // happens only after the stream has used up its get area.
        raw_begin_ = raw_end_ = 0;
    }
    return traits_type::to_int_type(*gptr());
}

}  // namespace tarnwick
