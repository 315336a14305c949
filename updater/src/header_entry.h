// A "# TAG: value" header entry of a firmware image, read from its trimmed
// line's bytes as they come, so that short and long lines follow one rule and
// memory stays bounded whatever the length of the line.
#pragma once

#include <QString>

#include <cstddef>
#include <string>

namespace firmware_image {

// The most bytes kept of an entry's tag (once trimmed) and of its value; a
// longer one keeps its start. A SIGNATURE value cut so is far longer than a
// digest, so it never matches one. Even when fw_tag or fw_version joins four
// values of this size, every string the check and the dialog make stays some
// MiB long, far from what a QString can hold.
constexpr int kMaxHeaderTextBytes = 1 << 20;

// The line is an entry when it begins with "# " and its first ": " leaves a
// tag of at least one byte. The tag is the bytes between the "# " and that
// ": ", read as ISO 8859-1, cut at its first NUL and trimmed at both ends as
// QString::trimmed does; the value is the bytes after the ": ", cut at its
// first NUL. Both then keep at most kMaxHeaderTextBytes.
class HeaderEntryParser {
public:
    // The trimmed line's next bytes, in order; pieces of any size.
    void add(const char* data, std::size_t size);

    // Whether the line so far is a header entry.
    bool isEntry() const { return state_ == State::Value; }
    QString tag() const;
    QString value() const;

    // Ready for the next line.
    void reset();

private:
    enum class State { Hash, Blank, Tag, Value, NoEntry };

    std::size_t addTag(const char* data, std::size_t size);
    // Runs of tag bytes: ones that are no white space, and white space.
    void takeTagText(const char* data, std::size_t size);
    void takeTagSpace(const char* data, std::size_t size);
    void addValue(const char* data, std::size_t size);
    bool tagSettled() const
    {
        return tagCut_ || tag_.size() == static_cast<std::size_t>(kMaxHeaderTextBytes);
    }

    State state_ = State::Hash;
    bool colonPending_ = false; // the last tag byte seen was a ':' that may begin the ": "
    bool anyTagByte_ = false;   // the tag has a byte, white space and NUL included
    bool tagCut_ = false;       // a NUL ended the tag's text
    bool valueCut_ = false;     // a NUL ended the value's text
    std::string tag_;           // from its first byte that is not white space to its last so far
    std::string tagSpace_;      // white space after tag_, kept only once a byte follows it
    std::string value_;
};

} // namespace firmware_image
