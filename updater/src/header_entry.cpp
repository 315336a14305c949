#include "header_entry.h"

#include <algorithm>
#include <cstring>

namespace firmware_image {

namespace {

constexpr auto kMaxText = static_cast<std::size_t>(kMaxHeaderTextBytes);

// Whether QString::trimmed takes the ISO 8859-1 character `c` for white space.
inline bool isTagSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

QString latin1(const std::string& bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

void HeaderEntryParser::add(const char* data, std::size_t size)
{
    while (size != 0) {
        switch (state_) {
        case State::Hash:
        case State::Blank:
            if (*data != (state_ == State::Hash ? '#' : ' ')) {
                state_ = State::NoEntry;
                return;
            }
            state_ = state_ == State::Hash ? State::Blank : State::Tag;
            ++data;
            --size;
            break;
        case State::Tag: {
            const std::size_t used = addTag(data, size);
            data += used;
            size -= used;
            break;
        }
        case State::Value:
            addValue(data, size);
            return;
        case State::NoEntry:
            return;
        }
    }
}

// Takes tag bytes up to and including the first ": ", and returns how many.
std::size_t HeaderEntryParser::addTag(const char* const data, const std::size_t size)
{
    std::size_t at = 0;
    while (at != size) {
        if (colonPending_) {
            colonPending_ = false;
            if (data[at] == ' ') {
                // The first ": " must leave the tag at least one byte.
                state_ = anyTagByte_ ? State::Value : State::NoEntry;
                return at + 1;
            }
            tagByte(':');
        }
        if (tagSettled()) {
            // Nothing more can change the tag: only the ": " is looked for.
            const auto* colon = static_cast<const char*>(std::memchr(data + at, ':', size - at));
            if (colon == nullptr) {
                anyTagByte_ = true;
                return size;
            }
            anyTagByte_ = anyTagByte_ || colon != data + at;
            at = static_cast<std::size_t>(colon - data) + 1;
            colonPending_ = true;
            continue;
        }
        const char c = data[at++];
        if (c == ':')
            colonPending_ = true;
        else
            tagByte(c);
    }
    return size;
}

void HeaderEntryParser::tagByte(const char c)
{
    anyTagByte_ = true;
    if (tagSettled())
        return;
    if (c == '\0') {
        tagCut_ = true;
        return;
    }
    if (isTagSpace(static_cast<unsigned char>(c))) {
        // Leading white space goes; inner white space is kept once a byte
        // follows it, and only as much of it as the tag has room for.
        if (!tag_.empty() && tag_.size() + tagSpace_.size() < kMaxText)
            tagSpace_ += c;
        return;
    }
    tag_ += tagSpace_;
    tagSpace_.clear();
    if (tag_.size() < kMaxText)
        tag_ += c;
}

void HeaderEntryParser::addValue(const char* const data, const std::size_t size)
{
    if (valueCut_)
        return;
    const std::size_t room = kMaxText - value_.size();
    const std::size_t looked = std::min(size, room);
    const auto* nul = static_cast<const char*>(std::memchr(data, '\0', looked));
    value_.append(data, nul != nullptr ? static_cast<std::size_t>(nul - data) : looked);
    // Full or ended at a NUL: nothing more can change the value.
    valueCut_ = nul != nullptr || value_.size() == kMaxText;
}

QString HeaderEntryParser::tag() const
{
    return latin1(tag_);
}

QString HeaderEntryParser::value() const
{
    return latin1(value_);
}

void HeaderEntryParser::reset()
{
    state_ = State::Hash;
    colonPending_ = false;
    anyTagByte_ = false;
    tagCut_ = false;
    valueCut_ = false;
    // Capacity stays: at most kMaxHeaderTextBytes each, ready for the next line.
    tag_.clear();
    tagSpace_.clear();
    value_.clear();
}

} // namespace firmware_image
