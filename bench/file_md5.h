// The MD5 of a whole file through the image check's own MD5: the floor the
// check is measured against.
#pragma once

#include "md5.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>

// Read in 64 KiB blocks, as md5sum reads; empty when the file cannot be read.
inline QByteArray fileMd5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray block(64 * 1024, Qt::Uninitialized);
    Md5 hash;
    qint64 got = 0;
    while ((got = file.read(block.data(), block.size())) > 0)
        hash.add(block.constData(), static_cast<std::size_t>(got));
    if (got < 0)
        return {};
    const Md5::Digest digest = hash.digest();
    return QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<int>(digest.size()));
}
