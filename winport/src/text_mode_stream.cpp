#include "winport/text_mode_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <memory>
#include <new>
#include <unistd.h>

namespace winport {
namespace {

constexpr char kEndOfText = 26;

// Translates raw file bytes into the text-mode view, one chunk at a time.
class TextModeFile {
public:
    explicit TextModeFile(int fd) : fd_(fd) {}
    ~TextModeFile() { ::close(fd_); }
    TextModeFile(const TextModeFile&) = delete;
    TextModeFile& operator=(const TextModeFile&) = delete;

    ssize_t read(char* out, size_t size)
    {
        size_t n = 0;
        while (n < size && !ended_) {
            if (rawPos_ == rawLen_) {
                if (rawEof_) {
                    // A carriage return at the very end stays what it is.
                    if (pendingCr_)
                        out[n++] = '\r';
                    pendingCr_ = false;
                    ended_ = true;
                    break;
                }
                if (!refill()) {
                    if (n > 0)
                        break;
                    return -1;
                }
                continue;
            }
            if (pendingCr_) {
                pendingCr_ = false;
                if (raw_[rawPos_] == '\n') {
                    ++rawPos_;
                    out[n++] = '\n';
                } else {
                    out[n++] = '\r'; // the byte after it is taken on the next pass
                }
                continue;
            }
            // Copy the run of ordinary bytes up to the next CR, end mark or the room left.
            const char* begin = raw_.data() + rawPos_;
            size_t span = std::min(rawLen_ - rawPos_, size - n);
            if (const void* cr = std::memchr(begin, '\r', span))
                span = static_cast<size_t>(static_cast<const char*>(cr) - begin);
            if (endMark_ < rawLen_ && endMark_ - rawPos_ < span)
                span = endMark_ - rawPos_;
            std::memcpy(out + n, begin, span);
            n += span;
            rawPos_ += span;
            if (rawPos_ == rawLen_ || n == size)
                continue;
            const char special = raw_[rawPos_++];
            if (special == kEndOfText)
                ended_ = true;
            else if (special == '\r')
                pendingCr_ = true;
        }
        return static_cast<ssize_t>(n);
    }

private:
    bool refill()
    {
        ssize_t got;
        do {
            got = ::read(fd_, raw_.data(), raw_.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return false;
        rawPos_ = 0;
        rawLen_ = static_cast<size_t>(got);
        rawEof_ = got == 0;
        const void* mark = std::memchr(raw_.data(), kEndOfText, rawLen_);
        endMark_ = mark ? static_cast<size_t>(static_cast<const char*>(mark) - raw_.data()) : rawLen_;
        return true;
    }

    int fd_;
    std::array<char, 64 * 1024> raw_; // filled before it is read
    size_t endMark_ = 0; // position of the first character 26 in raw_, or rawLen_
    size_t rawPos_ = 0;
    size_t rawLen_ = 0;
    bool rawEof_ = false;
    bool pendingCr_ = false;
    bool ended_ = false;
};

ssize_t readCookie(void* cookie, char* buf, size_t size)
{
    return static_cast<TextModeFile*>(cookie)->read(buf, size);
}

int closeCookie(void* cookie)
{
    delete static_cast<TextModeFile*>(cookie);
    return 0;
}

} // namespace

std::FILE* openTextModeStream(int fd)
{
    auto file = std::unique_ptr<TextModeFile>(new (std::nothrow) TextModeFile(fd));
    if (!file) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io{};
    io.read = readCookie;
    io.close = closeCookie;
    std::FILE* stream = fopencookie(file.get(), "r", io);
    if (stream == nullptr)
        return nullptr;
    file.release(); // now owned by the stream, freed by closeCookie
    // Readers take one character at a time; a large buffer keeps the refills rare.
    std::setvbuf(stream, nullptr, _IOFBF, 64 * 1024);
    return stream;
}

} // namespace winport
