// Fuzz target of the Intel HEX reader. The input is the file's whole content,
// so every corpus file is a HEX file the reader (and kovaflash) can open as is.
//
// The input's size chooses how the reader is driven, so a mutation that adds or
// drops a byte also tries another way:
//   - the callback asks to stop at its 1st, 2nd or 3rd call, or never;
//   - after a result the reader is run again up to twice more (it goes on where
//     the last run left off: after a stop, after the end record, at the end);
//   - sometimes the reader is closed and the whole sequence is run once more,
//     which must give the same as the first time;
//   - now and then (it is slow) a comment line of about 64 KiB goes first, so
//     that the records straddle the borders of the reader's block, where it
//     falls back from whole records to single characters and gives the
//     text-mode view across the edge.
//
// Checked: each callback length is 1..255; each result is one of the six; the
// counters grow, charCount >= 1 after a run and lineCount <= charCount. Every
// callback (address, bytes, counters) and every result is also compared with
// a plain model that reads the text-mode view of the bytes one at a time.
#include "fuzz_check.h"

#include "hexfile/intel_hex_reader.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Record {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
    std::int32_t lines; // the reader's counters as seen from inside the callback
    std::int32_t chars;

    bool operator==(const Record& other) const
    {
        return address == other.address && bytes == other.bytes && lines == other.lines &&
               chars == other.chars;
    }
};

struct Plan {
    int stopAtCall;  // 0: never stop, else the 1-based callback call that asks to stop
    int runs;        // run() calls in a sequence: 1..3
    bool reopen;     // close the reader and run the sequence again
    std::size_t pad; // length of the leading comment line, 0 for none
};

Plan planFor(std::size_t size)
{
    Plan plan{};
    plan.stopAtCall = static_cast<int>(size % 4);
    plan.runs = 1 + static_cast<int>((size / 4) % 3);
    plan.reopen = (size / 12) % 4 == 0;
    if ((size / 48) % 8 == 0) {
        // Around the 64 KiB block size, from 128 below to 127 above.
        plan.pad = 65536 - 128 + (size * 37) % 256;
    }
    return plan;
}

// What a text-mode read of the file gives: CR LF becomes LF, character 26 ends it.
std::string textView(const std::string& raw)
{
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == 26)
            break;
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue; // the LF that follows stands for both
        text += c;
    }
    return text;
}

int hexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The reader's documented behaviour, one character at a time, with no blocks.
class ModelReader {
public:
    explicit ModelReader(const std::string& text) : text_(text) {}

    std::int32_t lines = 0;
    std::int32_t chars = 0;

    // One run(); `onRecord` returns true to stop.
    template <typename OnRecord>
    int run(OnRecord&& onRecord)
    {
        std::uint32_t base = 0; // each run starts with a zero base
        for (;;) {
            bool inComment = false;
            for (;;) {
                const int c = take();
                if (c == EOF)
                    return IntelHexReader::EarlyEndOfFile;
                if (c == '\n') {
                    ++lines;
                    break;
                }
                if (c == '#') {
                    inComment = true;
                } else if (c == ':' && !inComment) {
                    const int result = record(base, onRecord);
                    if (result >= 0)
                        return result;
                    break;
                }
            }
        }
    }

private:
    int take()
    {
        ++chars;
        if (pos_ >= text_.size())
            return EOF;
        return static_cast<unsigned char>(text_[pos_++]);
    }

    int byte(std::uint8_t& sum, int& error)
    {
        const int high = hexValue(take());
        if (high < 0) {
            error = IntelHexReader::BadHexDigit;
            return 0;
        }
        const int low = hexValue(take());
        if (low < 0) {
            error = IntelHexReader::BadHexDigit;
            return 0;
        }
        const int value = high * 16 + low;
        sum = static_cast<std::uint8_t>(sum + value);
        return value;
    }

    // A result, or -1 to go on.
    template <typename OnRecord>
    int record(std::uint32_t& base, OnRecord& onRecord)
    {
        std::uint8_t sum = 0;
        int error = 0;
        const int length = byte(sum, error);
        const int offset = byte(sum, error) * 256;
        const int offsetLow = byte(sum, error);
        const int type = byte(sum, error);
        int count = 0;
        if (type == 0 || type == 3)
            count = length;
        else if (type == 2 || type == 4)
            count = 2;
        else if (type == 5)
            count = 4;
        std::vector<std::uint8_t> data;
        for (int i = 0; i < count; ++i)
            data.push_back(static_cast<std::uint8_t>(byte(sum, error)));
        const std::uint32_t address = base + static_cast<std::uint32_t>(offset + offsetLow);
        if (type == 2)
            base = static_cast<std::uint32_t>(data[0] * 256 + data[1]) * 16;
        else if (type == 4)
            base = static_cast<std::uint32_t>(data[0] * 256 + data[1]) * 65536;
        byte(sum, error); // the checksum
        int result = error;
        if (sum != 0)
            result = IntelHexReader::ChecksumMismatch;
        if (type == 0 && length >= 1 && result == 0) {
            if (onRecord(Record{address, data, lines, chars}))
                return IntelHexReader::StoppedByCallback;
        }
        if (type == 1 || result != 0)
            return result;
        return -1;
    }

    const std::string& text_;
    std::size_t pos_ = 0;
};

struct Observed {
    IntelHexReader* reader = nullptr;
    std::vector<Record> records;
    int stopAtCall = 0;
    int calls = 0;
};

int onRecord(void* userData, std::uint32_t loadAddress, int length, const std::uint8_t* bytes)
{
    auto& seen = *static_cast<Observed*>(userData);
    FUZZ_CHECK(length >= 1 && length <= 255, "callback length %d", length);
    FUZZ_CHECK(bytes != nullptr, "callback bytes are null");
    FUZZ_CHECK(seen.reader->lineCount <= seen.reader->charCount,
               "in the callback lineCount %d > charCount %d", seen.reader->lineCount,
               seen.reader->charCount);
    seen.records.push_back(Record{loadAddress, std::vector<std::uint8_t>(bytes, bytes + length),
                                  seen.reader->lineCount, seen.reader->charCount});
    ++seen.calls;
    return seen.calls == seen.stopAtCall ? 1 : 0;
}

void describe(const char* who, std::size_t index, const Record& r)
{
    std::fprintf(stderr, "    %s record %zu: address 0x%08x, %zu bytes, lines %d, chars %d\n", who,
                 index, r.address, r.bytes.size(), r.lines, r.chars);
}

// Runs the reader and the model the same way and compares them.
void runSequence(IntelHexReader& reader, const std::string& text, const Plan& plan)
{
    Observed seen;
    seen.reader = &reader;
    seen.stopAtCall = plan.stopAtCall;
    reader.callback = onRecord;
    reader.userData = &seen;

    ModelReader model(text);
    std::vector<Record> expected;
    int modelCalls = 0;
    const auto modelRecord = [&](Record r) {
        expected.push_back(std::move(r));
        ++modelCalls;
        return modelCalls == plan.stopAtCall;
    };

    std::int32_t lastChars = 0;
    std::int32_t lastLines = 0;
    for (int i = 0; i < plan.runs; ++i) {
        const int result = reader.run();
        const int modelResult = model.run(modelRecord);
        FUZZ_CHECK(result >= IntelHexReader::EndRecordReached &&
                       result <= IntelHexReader::StoppedByCallback,
                   "run %d gave %d", i + 1, result);
        FUZZ_CHECK(result != IntelHexReader::FileNotOpened, "the input file did not open");
        FUZZ_CHECK(reader.charCount >= 1, "charCount %d after run %d", reader.charCount, i + 1);
        FUZZ_CHECK(reader.lineCount <= reader.charCount, "lineCount %d > charCount %d after run %d",
                   reader.lineCount, reader.charCount, i + 1);
        FUZZ_CHECK(reader.charCount > lastChars && reader.lineCount >= lastLines,
                   "counters went from %d/%d to %d/%d in run %d", lastLines, lastChars,
                   reader.lineCount, reader.charCount, i + 1);
        lastChars = reader.charCount;
        lastLines = reader.lineCount;

        if (result != modelResult || reader.charCount != model.chars ||
            reader.lineCount != model.lines || seen.records != expected) {
            std::fprintf(stderr, "run %d: reader result %d, lines %d, chars %d, %zu records\n", i + 1,
                         result, reader.lineCount, reader.charCount, seen.records.size());
            std::fprintf(stderr, "run %d: model  result %d, lines %d, chars %d, %zu records\n", i + 1,
                         modelResult, model.lines, model.chars, expected.size());
            for (std::size_t k = 0; k < seen.records.size() || k < expected.size(); ++k) {
                const bool same = k < seen.records.size() && k < expected.size() &&
                                  seen.records[k] == expected[k];
                if (same)
                    continue;
                if (k < seen.records.size())
                    describe("reader", k, seen.records[k]);
                if (k < expected.size())
                    describe("model ", k, expected[k]);
                break;
            }
            FUZZ_CHECK(false, "the reader and the plain model disagree (plan: stop at call %d, "
                              "%d runs, pad %zu)",
                       plan.stopAtCall, plan.runs, plan.pad);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Plan plan = planFor(size);
    std::string raw;
    if (plan.pad >= 2) {
        raw.assign(plan.pad - 1, 'P');
        raw[0] = '#';
        raw += '\n';
    }
    raw.append(reinterpret_cast<const char*>(data), size);

    auto& file = kova_fuzz::InputFile::instance();
    file.write(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    const std::string text = textView(raw);

    IntelHexReader reader(file.path().c_str());
    runSequence(reader, text, plan);
    if (plan.reopen) {
        reader.close();
        runSequence(reader, text, plan); // run() opens it again and resets the counters
    }
    return 0;
}
