/*
 * Runs one firmware update on its own thread. run() opens the image, opens the channel, sends the
 * boot loader command and waits for the box to come back. It then reopens the channel and lets the
 * reader's run() call write_data_record for each data record, which cuts the record into packets
 * and writes them. Finally it sends end of programming and reset, and waits once more. The packet
 * buffer, sequence number, channel handle and reader pointer are shared members that only this
 * thread's steps use, in that order.
 */
#include "update_thread.h"

#include "download_packet.h"

#include <hexfile/intel_hex_reader.h>
#include <lanebus/lanebus.h>

#include <QByteArray>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr std::uint32_t kReceiveBuffers = 32;
// Each wait takes at most 2 + 2 + 29 × 2 = 62 seconds: two pauses before the first count, then a
// 2-second pause after every failed test but the last.
constexpr int kReconnectTests = 30;
// vsnprintf is given kMaxLogLine + 1 = 4087 bytes of the 4096-byte buffer, so a longer line is cut
// at 4086 characters.
constexpr std::size_t kMaxLogLine = 4086;

UpdateThread::Sleeper& defaultSleeper()
{
    // One shared sleeper; each constructor copies it, so changing it later leaves existing workers
    // as they are.
    static UpdateThread::Sleeper sleeper = [](unsigned long seconds) { QThread::sleep(seconds); };
    return sleeper;
}

} // namespace

UpdateThread::UpdateThread(QObject* parent, const QString& fileName, int channelId,
                           std::int32_t totalSize)
    : QThread(parent), file_name(fileName), channel_id(channelId), total_size(totalSize),
      sleeper_(defaultSleeper())
{
}

UpdateThread::~UpdateThread() = default;

void UpdateThread::setSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

void UpdateThread::setDefaultSleeper(Sleeper sleeper)
{
    // An empty sleeper puts QThread::sleep back.
    defaultSleeper() = sleeper ? std::move(sleeper) : [](unsigned long seconds) { QThread::sleep(seconds); };
}

void UpdateThread::pause(unsigned long seconds) { sleeper_(seconds); }

void UpdateThread::debug_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(log_buffer, kMaxLogLine + 1, format, arguments);
    va_end(arguments);
    // Only plain printable ASCII reaches the log pane, and no markup brackets.
    for (char* p = log_buffer; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        // Newlines become spaces too, and each byte of a multibyte UTF-8 character becomes its own
        // space.
        if (byte < 0x20 || byte >= 0x80 || byte == '<' || byte == '>')
            *p = ' ';
    }
    emit debug_output(QString::fromUtf8(log_buffer));
}

int UpdateThread::send_command(std::uint8_t first, std::uint8_t second)
{
    packet_buffer[0] = first;
    packet_buffer[1] = second;
    return lanebusWrite(usb_handle, packet_buffer, 2);
}

int UpdateThread::send_reset()
{
    packet_buffer[0] = download::kResetCommand;
    return lanebusWrite(usb_handle, packet_buffer, 1);
}

void UpdateThread::reportProgress()
{
    if (total_size <= 0 || reader == nullptr)
        return; // no scale to report on (an image that was empty when the update started)
    const std::int32_t characters = reader->charCount;
    // 64-bit: a count of a few megabytes times 1000 would overflow 32 bits.
    const auto perMille = static_cast<int>(static_cast<std::int64_t>(characters) * 1000 / total_size);
    if (perMille != last_progress) {
        last_progress = perMille;
        // The count itself is emitted, because the dialog's bar runs from 0 to the file size.
        emit bytes_loaded(characters);
    }
}

int UpdateThread::write_data_record(void* user, std::uint32_t address, int length,
                                    const std::uint8_t* data)
{
    auto& self = *static_cast<UpdateThread*>(user);
    while (length > 0) {
        // Each piece is at most kMaxData bytes. The 8-bit sequence number wraps from 255 to 0.
        const std::size_t count =
            static_cast<std::size_t>(length) < download::kMaxData ? static_cast<std::size_t>(length)
                                                                  : download::kMaxData;
        const std::size_t size =
            download::buildPacket(self.packet_buffer, address, count, self.packet_seq++, data);
        const int result =
            lanebusWrite(self.usb_handle, self.packet_buffer, static_cast<std::int32_t>(size));
        // Progress is reported even after a failed write, before its result is returned to the
        // reader.
        self.reportProgress();
        if (result != 0)
            return result;
        length -= static_cast<int>(count);
        address += static_cast<std::uint32_t>(count);
        data += count;
    }
    return 0;
}

bool UpdateThread::waitForReconnect(const char* waitingText)
{
    // The handle is set to -1 so nothing uses the closed channel while the box is away.
    pause(2);
    lanebusClose(usb_handle);
    usb_handle = -1;
    pause(2);
    for (int test = 1;; ++test) {
        lanebusEnumerate();
        const int count = lanebusGetChannelCount();
        // While the chosen box is away, the boxes after it move up into its
        // place in the list: only a count back at the start's says it is back.
        if (count >= start_count && count > channel_id)
            return true;
        if (test == kReconnectTests)
            return false;
        debug_printf("%s", waitingText);
        pause(2);
    }
}

void UpdateThread::run()
{
    // First, before anything else enumerates: the count of the list the box was chosen from.
    start_count = lanebusGetChannelCount();
    const QByteArray path = file_name.toUtf8();
    usb_handle = -1;
    packet_seq = 0;
    last_progress = 0;

    debug_printf("Thread Started\n");
    debug_printf("Opening File ...\n");
    IntelHexReader image(path.constData());
    // If the open fails, the run ends before any channel is opened.
    if (image.open() != 0) {
        // Straight to the pane: the path keeps every character it has.
        emit debug_output(QString("Error: Unable to open file '%1'\n").arg(QString::fromUtf8(path)));
        return;
    }
    debug_printf("File opened\n");
    debug_printf("Starting download ...\n");
    // Set so reportProgress can read charCount. Every later exit clears it, because image is local
    // to run().
    reader = &image;

    // channel_id is the device list's index.
    usb_handle = lanebusOpen(static_cast<std::uint32_t>(channel_id), kReceiveBuffers);
    debug_printf("usb_handle=%d", usb_handle);
    if (usb_handle < 0) {
        debug_printf("ERROR: Open failed (%d)\n", usb_handle);
        reader = nullptr;
        return;
    }

    debug_printf("Reset Box / Start Bootloader ...\n");
    // The write's result is not checked; the reconnect wait decides whether the box answered.
    send_command(download::kBootloaderCommand[0], download::kBootloaderCommand[1]);
    if (!waitForReconnect("Waiting for bootloader to come up ...")) {
        debug_printf("ERROR: Unable to reconnect - UPDATE FAILED\n");
        reader = nullptr;
        return;
    }
    debug_printf("Reconnected\n");
    usb_handle = lanebusOpen(static_cast<std::uint32_t>(channel_id), kReceiveBuffers);
    debug_printf("usb_handle=%d", usb_handle);
    if (usb_handle < 0) {
        debug_printf("ERROR: Unable to connect - UPDATE FAILED\n");
        reader = nullptr;
        return;
    }

    debug_printf("Connect command OK\n");
    debug_printf("Downloading...\n");
    // From here on, the reader calls write_data_record with this worker for each data record.
    image.callback = &UpdateThread::write_data_record;
    image.userData = this;
    const int result = image.run();
    image.close();
    if (result != 0) {
        debug_printf("ERROR: Download failed (rc=%d line=%u pos=%u) !!!\n", result,
                     static_cast<unsigned>(image.lineCount), static_cast<unsigned>(image.charCount));
        // Release the box: a channel left open holds it until the process ends,
        // and a retry in this session could not open it.
        lanebusClose(usb_handle);
        usb_handle = -1;
        reader = nullptr;
        return;
    }

    debug_printf("Download successfull\n");
    // The bar is filled to its maximum whatever the last reported count was.
    emit bytes_loaded(total_size);
    pause(5);
    debug_printf("Sleep done\n");
    debug_printf("End Programming\n");
    // Sent on the channel that is still open; waitForReconnect closes it afterwards.
    send_command(download::kEndProgrammingCommand[0], download::kEndProgrammingCommand[1]);
    debug_printf("Reset Box\n");
    send_reset();
    if (waitForReconnect("Waiting for firmware to come up ..."))
        debug_printf("Reconnected\n");
    else
        debug_printf("ERROR: Unable to reconnect - UPDATE FAILED\n");
    // No close here: the last wait already closed the channel and set the handle to -1.
    reader = nullptr;
}
