#include "winport/text_mode_stream.h"

#include <array>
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
                const ssize_t got = ::read(fd_, raw_.data(), raw_.size());
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    if (n > 0)
                        break;
                    return -1;
                }
                rawPos_ = 0;
                rawLen_ = static_cast<size_t>(got);
                rawEof_ = got == 0;
                continue;
            }
            const char c = raw_[rawPos_];
            if (pendingCr_) {
                pendingCr_ = false;
                if (c == '\n') {
                    ++rawPos_;
                    out[n++] = '\n';
                } else {
                    out[n++] = '\r'; // c is taken on the next pass
                }
                continue;
            }
            ++rawPos_;
            if (c == kEndOfText)
                ended_ = true;
            else if (c == '\r')
                pendingCr_ = true;
            else
                out[n++] = c;
        }
        return static_cast<ssize_t>(n);
    }

private:
    int fd_;
    std::array<char, 64 * 1024> raw_{};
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
    if (stream)
        file.release(); // now owned by the stream, freed by closeCookie
    return stream;
}

} // namespace winport
