// Reads a firmware image in the Intel HEX record format, one character at a
// time, and hands each sound data record with its absolute load address to a
// callback.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

// Called once per sound data record that holds at least one byte. `bytes` is
// valid only during the call. Return 0 to go on, nonzero to stop the run.
using HexRecordCallback = int (*)(void* userData, std::uint32_t loadAddress, int length,
                                  const std::uint8_t* bytes);

class IntelHexReader {
public:
    // Results of run().
    enum Result : int {
        EndRecordReached = 0,
        FileNotOpened = 1,
        EarlyEndOfFile = 2,
        ChecksumMismatch = 3,
        BadHexDigit = 4,
        StoppedByCallback = 5,
    };

    explicit IntelHexReader(const char* fileName);
    ~IntelHexReader();
    IntelHexReader(const IntelHexReader&) = delete;
    IntelHexReader& operator=(const IntelHexReader&) = delete;

    // Keeps a copy of the name (or none); takes effect at the next open.
    void setFileName(const char* fileName);
    // Resets both counters and opens the named file: 0 or 1. The file is read
    // in the text-mode view (CR LF as LF, character 26 as the end).
    int open();
    // Closes the file; the counters keep their values.
    void close();
    // Reads records until one of the results above; opens the file first when
    // none is open. The file stays open whatever the result.
    int run();

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    class Run; // the scanner of one run: readByte, readRecord and their state

    std::optional<std::string> fileName_;
    std::unique_ptr<std::FILE, FileCloser> file_; // opened in binary; text mode is the reader's

    // The reader takes the file one character at a time from a block of its
    // own, filled from the stream, and gives the text-mode view (CR LF as one
    // LF, character 26 as the end) itself; made at the first open, so a run
    // allocates nothing. Unread bytes stay here for a further run.
    static constexpr std::size_t kReadBufferSize = 64 * 1024;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t bufferPos_ = 0; // next unread byte of buffer_
    std::size_t bufferEnd_ = 0; // end of the bytes read into buffer_
    // Whole records lying complete in the block are decoded at once; off only
    // in tests that compare both paths.
    bool wholeRecords_ = true;
    friend struct IntelHexReaderTestAccess;

public:
    // Open to the caller: set the first two before run, read the counters at
    // any time (also from inside the callback). Past INT32_MAX (a file over
    // 2 GiB) the counters go on modulo 2^32, as on the 32-bit target.
    HexRecordCallback callback = nullptr;
    void* userData = nullptr;
    std::int32_t lineCount = 0; // line feeds passed since the last open
    std::int32_t charCount = 0; // read attempts since the last open, end of file included
};
