// The image check's MD5: the RFC 1321 test suite, and Qt's MD5 as the
// reference over inputs fed in every way the check feeds them (pieces of any
// size, block edges, digests taken midway).

#include "md5.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

std::string md5Hex(const std::string& text)
{
    Md5 hash;
    hash.add(text.data(), text.size());
    return hash.hex();
}

std::string qtMd5Hex(const char* data, std::size_t size)
{
    return QCryptographicHash::hash(QByteArray(data, static_cast<int>(size)), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

TEST(Md5Test, RfcTestSuite)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// Every length around the padding's edges (55/56/63/64 bytes and their
// multiples), whole and split at every point, against Qt's MD5.
TEST(Md5Test, EveryLengthAndSplitAroundBlockEdgesMatchesQt)
{
    std::mt19937 random(1321);
    std::vector<char> bytes(200);
    for (char& b : bytes)
        b = static_cast<char>(random());
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::string expected = qtMd5Hex(bytes.data(), length);
        for (std::size_t split = 0; split <= length; ++split) {
            Md5 hash;
            hash.add(bytes.data(), split);
            hash.add(bytes.data() + split, length - split);
            ASSERT_EQ(hash.hex(), expected) << "length " << length << ", split at " << split;
        }
    }
}

// Random pieces, as the check's lines come, with a digest taken midway that
// must neither end the hash nor change it.
TEST(Md5Test, RandomPiecesAndDigestsMidwayMatchQt)
{
    std::mt19937 random(2024);
    for (int round = 0; round < 200; ++round) {
        std::vector<char> bytes(random() % 5000);
        for (char& b : bytes)
            b = static_cast<char>(random());
        Md5 hash;
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t piece = std::min<std::size_t>(random() % 150, bytes.size() - at);
            hash.add(bytes.data() + at, piece);
            at += piece;
            if (random() % 8 == 0) {
                ASSERT_EQ(hash.hex(), qtMd5Hex(bytes.data(), at)) << "round " << round << " at " << at;
            }
        }
        ASSERT_EQ(hash.hex(), qtMd5Hex(bytes.data(), bytes.size())) << "round " << round;
    }
}

TEST(Md5Test, EmptyPiecesChangeNothing)
{
    Md5 hash;
    hash.add(nullptr, 0);
    hash.add("abc", 3);
    hash.add(nullptr, 0);
    EXPECT_EQ(hash.hex(), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
