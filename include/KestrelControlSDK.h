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

/** @name Named constants
 *  Values the functions take and return. Handles run 1..100, autodetect
 *  indices and image numbers start at 1, error numbers (getErrorCode's
 *  errorNum) start at 1; 0 in a handle position is the library's own record. */
/**@{*/

/** Library error codes (getErrorCode; getDescriptionOfErrorCode gives their text). Codes > 0 are the programmer's own. */
enum KestrelErrorCode {
    KESTREL_OK = 0,                            /**< no error */
    KESTREL_ERR_NO_CONNECTION = -3,            /**< cannot connect; the handle is not open */
    KESTREL_ERR_FILE_NOT_FOUND = -4,           /**< image file not found (add, compare) */
    KESTREL_ERR_IMAGE_SIZE = -6,               /**< the file cannot be sent whole: a damaged data line or block chain */
    KESTREL_ERR_NO_SPACE = -7,                 /**< the image does not fit (legacy programmer) */
    KESTREL_ERR_NO_DESCRIPTION = -8,           /**< image description or metadata not readable from the file */
    KESTREL_ERR_CONTACT_LOST = -9,             /**< lost communication with the programmer */
    KESTREL_ERR_LEGACY = -10,                  /**< not supported by a legacy programmer */
    KESTREL_ERR_DUPLICATE = -11,               /**< an image of the same description exists and replace was not asked */
    KESTREL_ERR_ERASE = -12,                   /**< erasing the image failed */
    KESTREL_ERR_ADD = -13,                     /**< the programmer refused the image */
    KESTREL_ERR_ADD_EXCEPTION = -14,           /**< internal fault during add (returned by the add functions) */
    KESTREL_ERR_NOT_STARTED = -16,             /**< status or errors asked before an image was started */
    KESTREL_ERR_AUTODETECT_INDEX = -17,        /**< autodetect index out of range */
    KESTREL_ERR_INFORMATION_TYPE = -18,        /**< unknown information type */
    KESTREL_ERR_EXECUTE = -19,                 /**< starting the image failed (or a dynamic data block too long) */
    KESTREL_ERR_NO_SUCH_IMAGE = -20,           /**< image number out of range */
    KESTREL_ERR_ILLEGAL_HANDLE = -21,          /**< handle outside 1..100 */
    KESTREL_ERR_ERROR_INFORMATION = -22,       /**< error queue unreadable, or errorNum past its end */
    KESTREL_ERR_NO_CARD = -26,                 /**< no external memory card */
    KESTREL_ERR_KEY_MISSING = -28,             /**< the key an encrypted image needs is not on the programmer */
    KESTREL_ERR_CONVERT_IMAGE = -30,           /**< the image file must be converted first */
    KESTREL_ERR_FIRMWARE_UPDATE = -31,         /**< a firmware update failed while connecting */
    KESTREL_ERR_STORE_IN_USE = -32,            /**< another host has the programmer's image store open */
    KESTREL_ERR_ADD_AFTER_REMOVAL = -33,       /**< the add failed after replace had removed the image of the same description */
    KESTREL_ERR_INVALID_TEXT = -34             /**< a text given is not valid UTF-8; nothing was sent */
};

/** Port types of connect_to_kestrelarcion(). */
enum KestrelPortType {
    KESTREL_PORT_USB = 5,                      /**< USB */
    KESTREL_PORT_ETHERNET = 6,                 /**< Ethernet (UDP) */
    KESTREL_PORT_SERIAL = 7                    /**< serial line; the COM number set with setComPort() */
};

/** Information types of queryInformationOfAutodetectedKestrel(). */
enum KestrelInformationType {
    KESTREL_INFO_IP_ADDRESS = 1,               /**< IP address */
    KESTREL_INFO_UNIQUE_ID = 2,                /**< unique ID or device name */
    KESTREL_INFO_PORT_NAME = 3                 /**< port name to connect with (ETHERNET1, USB1, ...) */
};

/** Media of the image functions. */
enum KestrelMediaType {
    KESTREL_MEDIA_INTERNAL = 1,                /**< the programmer's internal memory */
    KESTREL_MEDIA_EXTERNAL_CARD = 2            /**< the external memory card */
};

/** Values checkKestrelExecutionStatus() returns. */
enum KestrelExecutionStatus {
    KESTREL_EXECUTION_RUNNING = 0,             /**< still running, or the status could not be read */
    KESTREL_EXECUTION_FINISHED = 1             /**< finished: read the errors to learn whether it passed */
};

/** Feature numbers of kestrelSpecialFeatures() (its featureNum is a signed 32-bit value, so the
 *  numbers above 0x7FFFFFFF are written as the same bits in an int32_t). */
/** reference1: folder that replaces the library's own for companion files */
#define KESTREL_FEATURE_HOME_PATH ((int32_t)0x58006000u)
/** reference1: void (*)(const char*) for firmware update progress texts */
#define KESTREL_FEATURE_PROGRESS_CALLBACK ((int32_t)0x58006001u)
/** set, value1: 0 update when newer, 1 force, 2 skip identification */
#define KESTREL_FEATURE_FIRMWARE_UPDATE_MODE ((int32_t)0x58006002u)
/** set: discovery lists only programmers whose name equals the serial text of a USB-attached one */
#define KESTREL_FEATURE_DISCOVERY_NAME_FILTER ((int32_t)0x58006003u)
/** close every USB device and leave them closed */
#define KESTREL_FEATURE_CLOSE_USB ((int32_t)0x58006004u)
/** enumeration stops asking the network */
#define KESTREL_FEATURE_NO_DISCOVERY ((int32_t)0x58006005u)
/** value1 1: trace into KestrelControlSDK_Debug.out; 0: into the file named by reference1 */
#define KESTREL_FEATURE_OPEN_TRACE ((int32_t)0x58006006u)
/** value1 handle; reference1: out text, the connection's device information */
#define KESTREL_FEATURE_DEVICE_INFORMATION ((int32_t)0x58006007u)
/** reference1: out text, the discovery replies, one per line */
#define KESTREL_FEATURE_DISCOVERY_REPLIES ((int32_t)0x58006008u)
/** link throughput test */
#define KESTREL_FEATURE_LINK_TEST ((int32_t)0x58005555u)
/** value1: time-out of the raw link test features */
#define KESTREL_FEATURE_RAW_SEND_TIMEOUT ((int32_t)0x5800555Bu)
/** reference2 file; reference1: out text, its description */
#define KESTREL_FEATURE_IMAGE_DESCRIPTION ((int32_t)0xA5001001u)
/** reference2 file; reference1: uint32_t, its pseudo CRC-32 */
#define KESTREL_FEATURE_IMAGE_CRC ((int32_t)0xA5001002u)
/** reference2 file, value1 1..5; reference1: out text, one metadata document */
#define KESTREL_FEATURE_IMAGE_METADATA ((int32_t)0xA5001003u)
/** reference2 file; reference1: out text, its command line parameters */
#define KESTREL_FEATURE_IMAGE_COMMAND_LINE ((int32_t)0xA5001004u)
/** reference2 file; reference1 output file for its script */
#define KESTREL_FEATURE_IMAGE_SCRIPT ((int32_t)0xA5001005u)
/** reference1 key document file; reference2: out text, the reply */
#define KESTREL_FEATURE_DELIVER_KEY ((int32_t)0xA5001011u)
/** reference1 unique id; reference2: out text, the reply */
#define KESTREL_FEATURE_DELETE_OBJECT ((int32_t)0xA5001012u)
/** reference1 file type or NULL; reference2: out text, the list */
#define KESTREL_FEATURE_LIST_OBJECTS ((int32_t)0xA5001013u)
/** reference1 name; reference2: out text, the key document */
#define KESTREL_FEATURE_MAKE_IMAGE_KEY ((int32_t)0xA5001015u)
/** reference1 "recipient,document[,metadata]" files; reference2: out text, the container */
#define KESTREL_FEATURE_ENCRYPT_KEY_FOR ((int32_t)0xA5001016u)
/** reference1 "container,key" files; reference2: out text, its metadata */
#define KESTREL_FEATURE_REMEMBER_CONTAINER ((int32_t)0xA5001017u)
/** reference2 file; reference1: uint8_t, 1 when it is an encrypted container */
#define KESTREL_FEATURE_IS_ENCRYPTED_IMAGE ((int32_t)0xA5001018u)
/** reference2 file; reference1: out text, its key's unique id */
#define KESTREL_FEATURE_CONTAINER_KEY_ID ((int32_t)0xA5001019u)
/** reference2 file; reference1: out text, its key's object name */
#define KESTREL_FEATURE_CONTAINER_KEY_NAME ((int32_t)0xA500101Au)
/** reference2 file; reference1: out text, its key's last saved file name */
#define KESTREL_FEATURE_CONTAINER_KEY_FILE ((int32_t)0xA500101Bu)
/** reference1: out text, the remembered document file */
#define KESTREL_FEATURE_REMEMBERED_DOCUMENT ((int32_t)0xA500101Cu)
/** reference2: a document file to remember */
#define KESTREL_FEATURE_REMEMBER_DOCUMENT ((int32_t)0xA500101Du)
/** reference1: const char* bitmap, reference2: int32_t size; set: also Kestrel_Display.bmp */
#define KESTREL_FEATURE_DISPLAY_SNAPSHOT ((int32_t)0xA5001101u)
/** value1, value2: a programmer feature and its setting */
#define KESTREL_FEATURE_SET_FEATURE ((int32_t)0xA5001102u)
/** reference1: uint8_t, the programmer's answer */
#define KESTREL_FEATURE_QUERY_FEATURE ((int32_t)0xA5001103u)
/** toggle target power */
#define KESTREL_FEATURE_TOGGLE_POWER ((int32_t)0xA5002001u)
/** reference1 code bytes, reference2 target family text */
#define KESTREL_FEATURE_TARGET_SECURITY ((int32_t)0xA5002002u)
/** reference1 metrics file, reference2 results section name */
#define KESTREL_FEATURE_WRITE_METRICS ((int32_t)0xA5002004u)
/**@}*/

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
