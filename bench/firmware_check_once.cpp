// One image check as a whole process, to be timed side by side with md5sum
// on the same file (scripts/bench-peers); a program of its own so that it
// loads no more than the check needs.
//
//   firmware_check_once --check FILE   checkFirmwareFile on FILE; prints the
//                                      digest; 0 when FILE checks out
//   firmware_check_once --md5 FILE     the check's MD5 of all of FILE; 0 when
//                                      FILE could be read
// Either prints "DIGEST  FILE", as md5sum does.

#include "file_md5.h"
#include "firmware_check.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 3 || (!check && std::strcmp(argv[1], "--md5") != 0)) {
        std::fprintf(stderr, "usage: firmware_check_once --check|--md5 FILE\n");
        return 2;
    }
    const char* const path = argv[2];
    const QString file = QString::fromLocal8Bit(path);
    if (check) {
        const FirmwareCheck result = checkFirmwareFile(file, {});
        std::printf("%s  %s\n", result.digest.toLatin1().constData(), path);
        return result.result == 0 ? 0 : 1;
    }
    const QByteArray digest = fileMd5(file);
    if (digest.isEmpty()) {
        std::fprintf(stderr, "firmware_check_once: cannot read %s\n", path);
        return 1;
    }
    std::printf("%s  %s\n", digest.toHex().constData(), path);
    return 0;
}
