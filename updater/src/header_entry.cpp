#include "header_entry.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace firmware_image {

namespace {

constexpr auto kMaxText = static_cast<std::size_t>(kMaxHeaderTextBytes);

// What a tag byte means to the parser. White space is what QString::trimmed
// takes for it among the ISO 8859-1 characters.
enum class ByteClass : unsigned char { Plain, Space, Colon, Nul };

constexpr std::array<ByteClass, 256> kByteClasses = [] {
    std::array<ByteClass, 256> classes{};
    for (unsigned c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u})
        classes[c] = ByteClass::Space;
    classes[':'] = ByteClass::Colon;
    classes[0] = ByteClass::Nul;
    return classes;
}();

inline ByteClass classOf(char c)
{
    return kByteClasses[static_cast<unsigned char>(c)];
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
            takeTagText(":", 1); // a ':' that began no ": "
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
        const ByteClass kind = classOf(data[at]);
        if (kind == ByteClass::Colon) {
            colonPending_ = true;
            ++at;
            continue;
        }
        if (kind == ByteClass::Nul) {
            anyTagByte_ = true;
            tagCut_ = true; // the tag's text ends here
            ++at;
            continue;
        }
        // A run of bytes of one kind goes in at once.
        std::size_t end = at + 1;
        while (end != size && classOf(data[end]) == kind)
            ++end;
        if (kind == ByteClass::Space)
            takeTagSpace(data + at, end - at);
        else
            takeTagText(data + at, end - at);
        at = end;
    }
    return size;
}

void HeaderEntryParser::takeTagText(const char* data, std::size_t size)
{
    anyTagByte_ = true;
    if (tagSettled())
        return;
    tag_ += tagSpace_;
    tagSpace_.clear();
    tag_.append(data, std::min(size, kMaxText - tag_.size()));
}

void HeaderEntryParser::takeTagSpace(const char* data, std::size_t size)
{
    anyTagByte_ = true;
    // Leading white space goes; inner white space is kept once a byte
    // follows it, and only as much of it as the tag has room for.
    if (!tagSettled() && !tag_.empty())
        tagSpace_.append(data, std::min(size, kMaxText - tag_.size() - tagSpace_.size()));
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
