/* SPDX-License-Identifier: MIT */
/**
 * @file KestrelControlSDK.h
 * @brief C interface of the Kestrel programmer control library.
 *
 * Every function is safe to call from any thread: one library-wide lock
 * serialises them. Failures are reported through the result (0, false or an
 * empty text) and a per-handle error code, read with getNumberOfErrors(),
 * getErrorCode() and getDescriptionOfErrorCode(). Texts returned by the
 * library are owned by it and stay valid until the thread they were returned
 * to has received 16 further texts; other threads' calls leave them alone.
 * Booleans are one byte: 1 = success, 0 = failure.
 *
 * Usable from C99 and C++.
 */
#ifndef KESTREL_CONTROL_SDK_H
#define KESTREL_CONTROL_SDK_H

#include <stdint.h>

#if defined(__GNUC__)
#define KESTREL_API __attribute__((visibility("default")))
#else
#define KESTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Library */
/**@{*/
/** Library version text "8.20.00.00"; an empty text only after an internal fault. */
KESTREL_API const char* version(void);
/**@}*/

/** @name Ports and connections */
/**@{*/
/** Rebuilds the table of attached ports (USB, Ethernet discovery, COM ports). No result. */
KESTREL_API void enumerateAllPorts(void);
/** Same as enumerateAllPorts(). */
KESTREL_API void enumerate_all_ports(void);
/** Number of programmers found by the last enumeration (USB + Ethernet); 0 on failure. */
KESTREL_API int32_t queryNumberOfAutodetectedKestrels(void);
/** Text of an autodetected programmer (type 1 IP, 2 unique ID or name, 3 port name); empty text on failure (-17, -18). */
KESTREL_API const char* queryInformationOfAutodetectedKestrel(int32_t autodetectIndex, int32_t informationType);
/** Handle 1..100 of the programmer named by an IP address, device name, port name or COMn; 0 on failure. */
KESTREL_API int32_t connectToKestrel(const char* portName);
/** True when every listed programmer connected; *handles receives the library's handle list, *numberOfOpens the attempts; false otherwise. */
KESTREL_API uint8_t connectToMultipleKestrels(const char* portNames, int32_t** handles, int32_t* numberOfOpens);
/** Handle of the programmer on the given port type (5 USB, 6 Ethernet, 7 serial); 0 on failure. */
KESTREL_API int32_t connect_to_kestrelarcion(int32_t port_type, int32_t identifier_type, const char* port_identifier);
/** Handle of the Ethernet programmer at the given IP address text; 0 on failure. */
KESTREL_API int32_t connect_to_kestrelarcion_by_ip(const char* port_identifier);
/** True when the handle was open and is now closed; false otherwise. */
KESTREL_API uint8_t disconnect_from_kestrelarcion(int32_t kestrelHandle);
/** Closes every connection. No result. */
KESTREL_API void disconnectFromAllKestrels(void);
/** Same as disconnectFromAllKestrels(). */
KESTREL_API void close_all_ports(void);
/** True when the COM port number for connect_to_kestrelarcion() was stored; false on an internal fault. */
KESTREL_API uint8_t setComPort(int32_t comPortNumber);
/** Same as setComPort(). */
KESTREL_API uint8_t set_COM_port(int32_t comPortNumber);
/** Binds network traffic to the local address given as text (any address when it cannot). No result. */
KESTREL_API void setLocalMachineIpNumber(const char* ipNumber);
/** Same as setLocalMachineIpNumber(). */
KESTREL_API void set_local_machine_ip_number(const char* ipNumber);
/**@}*/

/** @name Images */
/**@{*/
/** Number of images on internal memory and the external card together; 0 on failure. */
KESTREL_API int32_t countKestrelImages(int32_t kestrelHandle);
/** Number of images on the selected media; 0 on failure. */
KESTREL_API uint8_t count_kestrelarcion_images(int32_t kestrelHandle);
/** Description of image imageId (internal images first); empty text on failure. */
KESTREL_API const char* getImageDescription(int32_t kestrelHandle, int32_t imageId);
/** Description of image image_id on the selected media; empty text on failure. */
KESTREL_API const char* get_image_description(int32_t kestrelHandle, uint8_t image_id);
/** Number of images on the media after adding the file; 0 on failure, -14 after an internal fault. */
KESTREL_API int32_t addKestrelImage(int32_t kestrelHandle, int32_t selectedMediaType, uint8_t replaceImageOfSameDescription, const char* aFile);
/** Number of images on the selected media after adding the file; 0 on failure, -14 after an internal fault. */
KESTREL_API int32_t add_image_to_kestrel(int32_t kestrelhandle, const char* aFile);
/** True when the image with the file's description was rewritten from the file; false otherwise. */
KESTREL_API uint8_t update_image_with_file(int32_t kestrelHandle, const char* aFile);
/** True when image imageId was erased; false otherwise. */
KESTREL_API uint8_t eraseKestrelImage(int32_t kestrelHandle, int32_t imageId);
/** True when every image was erased; false otherwise. */
KESTREL_API uint8_t erase_all_kestrel_images(int32_t kestrelHandle);
/** True when the media (1 internal, 2 external card) was formatted; false otherwise. */
KESTREL_API uint8_t formatKestrelMemorySpace(int32_t kestrelHandle, int32_t selectedMediaType);
/** True when image imageId equals the image file; false otherwise. */
KESTREL_API uint8_t compareImageInKestrelWithFile(int32_t kestrelHandle, const char* aFile, int32_t imageId);
/** True when image image_id of the selected media equals the image file; false otherwise. */
KESTREL_API uint8_t compare_image_with_file(int32_t kestrelHandle, const char* aFile, uint8_t image_id);
/** Selects the media (1 internal, 2 external card) of the older image functions. No result. */
KESTREL_API void set_kestrelarcion_media_type(uint8_t new_media_type);
/**@}*/

/** @name Execution and errors */
/**@{*/
/** True when image imageId was started; false otherwise (-19, -20). */
KESTREL_API uint8_t startImageExecution(int32_t kestrelHandle, int32_t imageId);
/** True when image image_id (low 8 bits) of the selected media was started; false otherwise. */
KESTREL_API uint8_t START_execute_all_commands(int32_t kestrelhandle, int32_t image_id);
/** 1 when the started image has finished; 0 while running or on failure. */
KESTREL_API int32_t checkKestrelExecutionStatus(int32_t kestrelHandle);
/** Same as checkKestrelExecutionStatus(). */
KESTREL_API int32_t check_STARTED_kestrelarcion_status(int32_t kestrelhandle);
/** Number of errors to read with getErrorCode(); the library's own failure counts as one. */
KESTREL_API int32_t getNumberOfErrors(int32_t kestrelHandle);
/** The errorNum-th error code (1-based; negative codes are the library's); the global library code when the handle is unusable. */
KESTREL_API int32_t getErrorCode(int32_t kestrelHandle, int32_t errorNum);
/** The programmer's last error code; 0xEEEE when it cannot be read. */
KESTREL_API uint16_t get_last_error_code(int32_t kestrelHandle);
/** Address of the programmer's last error; 0xEEEEEEEE when it cannot be read. */
KESTREL_API uint32_t getLastErrorAddr(int32_t kestrelHandle);
/** Same as getLastErrorAddr(). */
KESTREL_API uint32_t get_last_error_addr(int32_t kestrelHandle);
/** True when dataLength bytes were sent for programming at targetAddress and acknowledged; false otherwise
 *  (-19 when the block is longer than one request holds, 8187 bytes, and nothing was sent). */
KESTREL_API uint8_t startDynamicDataProgram(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength, const uint8_t* buffer);
/** Same as startDynamicDataProgram(). */
KESTREL_API uint8_t START_dynamic_program_bytes(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength, const uint8_t* buffer);
/** True when dataLength target bytes from targetAddress were read into buffer; false otherwise. */
KESTREL_API uint8_t dynamicReadBytes(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength, uint8_t* buffer);
/** Same as dynamicReadBytes(). */
KESTREL_API uint8_t dynamic_read_bytes(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength, uint8_t* buffer);
/** True when the programmer answers again after the reset (waits at least 5500 ms); false otherwise. */
KESTREL_API uint8_t resetKestrel(int32_t kestrelHandle, int32_t resetDelay);
/** Same as resetKestrel(). */
KESTREL_API uint8_t reset_kestrelarcion(int32_t kestrelHandle, int32_t resetDelay);
/** The programmer's firmware version text; empty text on failure. */
KESTREL_API const char* getFirmwareVersion(int32_t kestrelHandle);
/** Same as getFirmwareVersion(). */
KESTREL_API const char* get_firmware_version(int32_t kestrelHandle);
/** Text of an error code: library codes (<= 0) from the library, programmer codes (> 0) from the programmer; empty text when unknown. */
KESTREL_API const char* getDescriptionOfErrorCode(int32_t kestrelHandle, int32_t errorCode);
/**@}*/

/** @name Properties and special features */
/**@{*/
/** Value of a programmer or image property; empty text on failure. */
KESTREL_API const char* getPropertyValue(int32_t kestrelHandle, int32_t resourceOrImageId, const char* categoryName, const char* propertyName);
/** True when the programmer accepted the new property value; false otherwise. */
KESTREL_API uint8_t setPropertyValue(int32_t kestrelHandle, int32_t resourceOrImageId, const char* categoryName, const char* propertyName, const char* newValue);
/** List of the properties of a category; NULL when the handle is unusable, empty text on other failures. */
KESTREL_API const char* getPropertyList(int32_t kestrelHandle, int32_t resourceOrImageId, const char* categoryName);
/** True when the numbered feature did its work; false otherwise (see the feature table of the manual). */
KESTREL_API uint8_t kestrelSpecialFeatures(int32_t featureNum, uint8_t setFeature, uint32_t paramValue1, int32_t paramValue2, int32_t paramValue3, void* paramReference1, void* paramReference2);
/** True when the first 8 characters of the code were sent as the active security code; false otherwise. */
KESTREL_API uint8_t arc_set_active_security_code(int32_t kestrelHandle, const char* securityCode);
/** True when target power was toggled; false otherwise. */
KESTREL_API uint8_t toggle_power_no_background_entrance(int32_t kestrelHandle);
/**@}*/

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_CONTROL_SDK_H */
