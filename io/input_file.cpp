#include "io/input_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

InputFile::InputFile(const std::string& path)
    : fd_(open_for_reading(path)), owned_(!is_standard_input(path)),
      name_(is_standard_input(path) ? "standard input" : path), buffer_(fd_), stream_(&buffer_) {}

InputFile::~InputFile() {
    if (owned_) ::close(fd_);
}

InputFile::Buffer::int_type InputFile::Buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
        got = ::read(fd_, bytes_.data(), bytes_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category());
    if (got == 0) return traits_type::eof();
    setg(bytes_.data(), bytes_.data(), bytes_.data() + got);
    return traits_type::to_int_type(*gptr());
}

}  // namespace tarnwick
