// The worker thread of one firmware update: boot loader, download, end of
// programming, reset, with log lines and progress reported by signals.
#pragma once

#include <QString>
#include <QThread>

#include <cstdint>
#include <functional>

class IntelHexReader;

class UpdateThread : public QThread {
    Q_OBJECT

public:
    UpdateThread(QObject* parent, const QString& fileName, int channelId, std::int32_t totalSize);
    ~UpdateThread() override;

    // How the worker sleeps its whole seconds: QThread::sleep, unless a test
    // shortens it, for this worker (before start()) or for every worker made
    // from then on (e.g. the dialog's).
    using Sleeper = std::function<void(unsigned long seconds)>;
    void setSleeper(Sleeper sleeper);
    static void setDefaultSleeper(Sleeper sleeper);

    // The reader's data record callback; `user` is the worker.
    static int write_data_record(void* user, std::uint32_t address, int length,
                                 const std::uint8_t* data);

signals:
    void debug_output(QString text);
    void bytes_loaded(int nbytes);

protected:
    void run() override;

private:
    friend struct UpdateThreadProbe; // tests drive the packet writer on a channel of their own

    void debug_printf(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    int send_command(std::uint8_t first, std::uint8_t second);
    int send_reset();
    // Closes the channel, then counts the boxes until the chosen one is back:
    // its place in the list is filled and the bus holds at least as many boxes
    // as when the run began, so the other boxes alone do not pass for it.
    bool waitForReconnect(const char* waitingText);
    void pause(unsigned long seconds);
    void reportProgress();

    QString file_name;
    int channel_id;
    // The boxes listed by the enumeration made just before the run ("Start Update").
    int start_count = 0;
    char log_buffer[4096];
    int usb_handle = -1;
    std::uint8_t packet_buffer[1024];
    std::uint8_t packet_seq = 0;
    std::int32_t total_size;
    int last_progress = 0;
    IntelHexReader* reader = nullptr;

    Sleeper sleeper_;
};
