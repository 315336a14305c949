// The MD5 of a whole file through Qt's QCryptographicHash, the hash the image
// check uses: the floor the check is measured against.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

// Read in 64 KiB blocks, as md5sum reads; empty when the file cannot be read.
inline QByteArray fileMd5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray block(64 * 1024, Qt::Uninitialized);
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 got = 0;
    while ((got = file.read(block.data(), block.size())) > 0)
        hash.addData(block.constData(), static_cast<int>(got));
    if (got < 0)
        return {};
    return hash.result();
}
