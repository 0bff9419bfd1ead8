/* SPDX-License-Identifier: MIT */
/*
 * The messages between the USB driver test double (libKXUSBMGR2.so built
 * from companions/usb_double) and the simulator's USB face.
 *
 * Transport: one AF_UNIX SOCK_SEQPACKET connection per loaded double, to the
 * path in KESTREL_USB_SIM_SOCKET. A sequenced-packet socket keeps message
 * boundaries, so one message is one packet and needs no length framing of
 * its own; both ends live on one machine, so integers travel in the host's
 * own byte order.
 *
 * Every message is a kx_usb_header followed by `length` body bytes:
 *
 *   double -> simulator
 *     KX_USB_LIST      no body. Asks for every attached device; the
 *                      simulator answers one KX_USB_ATTACHED per device and
 *                      then KX_USB_LIST_DONE. From then on the connection
 *                      also gets every later attach and detach.
 *     KX_USB_OUT       body = the bytes of one bulk OUT transfer (pipe 0x02)
 *                      to device `device`.
 *
 *   simulator -> double
 *     KX_USB_ATTACHED  body = kx_usb_device_info; `device` = its id.
 *     KX_USB_LIST_DONE no body; ends the answer to KX_USB_LIST.
 *     KX_USB_DETACHED  no body; device `device` is gone.
 *     KX_USB_IN        body = one whole reply frame for pipe 0x81 of
 *                      device `device`; it goes only to the connection whose
 *                      OUT transfer it answers.
 *
 * Device ids are the simulator's programmer ids: they stay the same across
 * a detach and the next attach. A message with an unknown type or a body
 * that does not fit its type is dropped by either end.
 */
#ifndef KESTREL_USB_DOUBLE_PROTOCOL_H
#define KESTREL_USB_DOUBLE_PROTOCOL_H

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#define KX_USB_SOCKET_VARIABLE "KESTREL_USB_SIM_SOCKET"

enum kx_usb_message_type {
    KX_USB_LIST = 1,
    KX_USB_OUT = 2,
    KX_USB_ATTACHED = 3,
    KX_USB_LIST_DONE = 4,
    KX_USB_DETACHED = 5,
    KX_USB_IN = 6
};

struct kx_usb_header {
    uint32_t type;   /* a kx_usb_message_type */
    uint32_t device; /* device id; 0 for KX_USB_LIST and KX_USB_LIST_DONE */
    uint32_t length; /* body bytes after this header */
};

struct kx_usb_device_info {
    uint16_t vendor;
    uint16_t product;
    uint16_t firmware; /* the descriptor's bcdDevice */
    uint8_t interface_number;
    uint8_t reserved;
};

/* The largest body: a meridian reply is read with one 16384-byte transfer. */
#define KX_USB_MAX_BODY 16384u
#define KX_USB_MAX_MESSAGE (sizeof(struct kx_usb_header) + KX_USB_MAX_BODY)

/* One message out as one packet. flags: as for sendmsg (MSG_NOSIGNAL at least). */
static inline ssize_t kx_usb_send(int fd, uint32_t type, uint32_t device, const void* body, uint32_t length,
                                  int flags) {
    struct kx_usb_header header = {type, device, length};
    struct iovec parts[2] = {{&header, sizeof header}, {(void*)body, length}};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    return sendmsg(fd, &message, flags);
}

/* Reads the header of a received packet of `size` bytes (as recv with
 * MSG_TRUNC reports it, into a buffer of `capacity`); 0 when the packet was
 * cut or its stated length is not what came. */
static inline int kx_usb_parse(const uint8_t* packet, size_t size, size_t capacity, struct kx_usb_header* header) {
    if (size > capacity || size < sizeof *header) return 0;
    memcpy(header, packet, sizeof *header);
    return header->length == size - sizeof *header;
}

#endif
