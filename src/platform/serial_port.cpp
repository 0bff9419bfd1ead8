// SPDX-License-Identifier: MIT
#include "platform/serial_port.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace kestrel::platform {

namespace {

// Maps a rate in bits per second to its termios speed constant; only the listed standard rates
// map, so 250000, say, gives nullopt.
std::optional<speed_t> speed_of(std::uint32_t baud) {
    switch (baud) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return std::nullopt;
    }
}

}  // namespace

SerialPort::~SerialPort() { close(); }

// The whole line setup is built on a new descriptor before the port takes it over, so a failed
// open leaves the port closed (the old line was closed first) and the new descriptor is closed by
// its owner on return.
bool SerialPort::open(const std::string& path, const SerialSettings& settings) {
    close();
    // O_NOCTTY keeps the line from becoming the controlling terminal; O_NONBLOCK makes reads and
    // writes return at once, which read_byte and write_byte rely on.
    UniqueFd descriptor(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor) return false;
    termios line{};
    if (::tcgetattr(descriptor.get(), &line) != 0) return false;
    ::cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    // Clears every framing and hardware flow-control bit so that only what the settings ask for
    // below is set, whatever the device held before.
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
#ifdef CMSPAR
    line.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    switch (settings.data_bits) {
        case 5: line.c_cflag |= CS5; break;
        case 6: line.c_cflag |= CS6; break;
        case 7: line.c_cflag |= CS7; break;
        default: line.c_cflag |= CS8; break;
    }
    if (settings.stop_bits >= 2) line.c_cflag |= CSTOPB;
    // 'N' and any unknown letter leave parity off; mark and space parity exist only where the
    // platform defines CMSPAR, else they too leave parity off.
    switch (settings.parity) {
        case 'E': line.c_cflag |= PARENB; break;
        case 'O': line.c_cflag |= PARENB | PARODD; break;
#ifdef CMSPAR
        case 'M': line.c_cflag |= PARENB | PARODD | CMSPAR; break;
        case 'S': line.c_cflag |= PARENB | CMSPAR; break;
#endif
        default: break;
    }
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN and VTIME both 0 a read returns whatever is queued, possibly nothing, without
    // waiting.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    // Unlike set_baud, an unknown rate does not fail here: a baud of 250000 opens the line at
    // 9600.
    const speed_t speed = speed_of(settings.baud).value_or(B9600);
    ::cfsetispeed(&line, speed);
    ::cfsetospeed(&line, speed);
    if (::tcsetattr(descriptor.get(), TCSANOW, &line) != 0) return false;
    descriptor_ = std::move(descriptor);
    // seen_ is zeroed, then take_line_error loads the device's current counters into it, so its
    // next call reports only changes made after this open.
    seen_ = {};
    take_line_error();  // errors from before this open are not ours
    return true;
}

void SerialPort::close() { descriptor_.reset(); }

// An unknown rate or a closed port returns false before the line is touched; otherwise only the
// speed fields of the current settings change.
bool SerialPort::set_baud(std::uint32_t baud) {
    auto speed = speed_of(baud);
    if (!descriptor_ || !speed) return false;
    termios line{};
    if (::tcgetattr(descriptor_.get(), &line) != 0) return false;
    ::cfsetispeed(&line, *speed);
    ::cfsetospeed(&line, *speed);
    return ::tcsetattr(descriptor_.get(), TCSANOW, &line) == 0;
}

bool SerialPort::set_modem_bit(int bit, bool high) {
    if (!descriptor_) return false;
    return ::ioctl(descriptor_.get(), high ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

std::optional<bool> SerialPort::modem_bit(int bit) {
    int bits = 0;
    if (!descriptor_ || ::ioctl(descriptor_.get(), TIOCMGET, &bits) != 0) return std::nullopt;
    return (bits & bit) != 0;
}

bool SerialPort::set_rts(bool high) { return set_modem_bit(TIOCM_RTS, high); }
bool SerialPort::set_dtr(bool high) { return set_modem_bit(TIOCM_DTR, high); }
std::optional<bool> SerialPort::rts() { return modem_bit(TIOCM_RTS); }
std::optional<bool> SerialPort::dtr() { return modem_bit(TIOCM_DTR); }

std::size_t SerialPort::bytes_waiting() const {
    int count = 0;
    // A closed port, a failed query or a negative count all read as 0 bytes.
    if (!descriptor_ || ::ioctl(descriptor_.get(), FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

std::size_t SerialPort::output_pending() const {
    int count = 0;
    if (!descriptor_ || ::ioctl(descriptor_.get(), TIOCOUTQ, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

bool SerialPort::wait_readable(std::uint32_t time_out_ms) const {
    if (!descriptor_) return false;
    pollfd entry{descriptor_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(time_out_ms));
    } while (ready < 0 && errno == EINTR);
    // An interrupted poll is retried with the full timeout; a timeout, an error or a wake-up
    // without POLLIN gives false.
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

std::optional<std::uint8_t> SerialPort::read_byte() {
    if (!descriptor_) return std::nullopt;
    std::uint8_t byte = 0;
    ssize_t count;
    do {
        count = ::read(descriptor_.get(), &byte, 1);
    } while (count < 0 && errno == EINTR);
    // On the non-blocking line an empty queue gives EAGAIN and end of input gives 0; both, like
    // any error, read as no byte.
    if (count != 1) return std::nullopt;
    return byte;
}

bool SerialPort::write_byte(std::uint8_t byte) {
    if (!descriptor_) return false;
    for (;;) {
        ssize_t count = ::write(descriptor_.get(), &byte, 1);
        if (count == 1) return true;
        if (count < 0 && errno == EINTR) continue;
        // Each time the queue is full the call waits up to one second for room and retries; a
        // second with no room, or any other error, gives false.
        if (count < 0 && errno == EAGAIN) {
            // The output queue is full: wait for room rather than drop a frame byte.
            pollfd entry{descriptor_.get(), POLLOUT, 0};
            if (::poll(&entry, 1, 1000) > 0) continue;
        }
        return false;
    }
}

void SerialPort::discard_input() {
    if (descriptor_) ::tcflush(descriptor_.get(), TCIFLUSH);
}

void SerialPort::discard_output() {
    if (descriptor_) ::tcflush(descriptor_.get(), TCOFLUSH);
}

int SerialPort::take_line_error() {
    serial_icounter_struct counts{};
    // Pseudo-terminals and USB adapters without counters simply report no errors.
    if (!descriptor_ || ::ioctl(descriptor_.get(), TIOCGICOUNT, &counts) != 0) return 0;
    int error = 0;
    if (counts.buf_overrun != seen_.buf_overrun) error |= k_line_error_input_overflow;
    if (counts.overrun != seen_.overrun) error |= k_line_error_overrun;
    if (counts.parity != seen_.parity) error |= k_line_error_parity;
    if (counts.frame != seen_.frame) error |= k_line_error_framing;
    // The current counters become the new baseline, so each counted error is reported by one call
    // only.
    seen_ = {counts.buf_overrun, counts.overrun, counts.parity, counts.frame};
    return error;
}

}  // namespace kestrel::platform
