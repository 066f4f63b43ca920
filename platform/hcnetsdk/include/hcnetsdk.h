/*
 * hcnetsdk.h: the calls of the device vendor's network SDK that the poll
 * cycle uses, and the three records it exchanges with them.
 *
 * The daemon links a shared library named hcnetsdk that provides these six
 * functions with C linkage. By default the build makes our own stand-in
 * (see README.md beside this file), which speaks a small TCP protocol to the
 * device simulator; a deployment links the vendor's library instead. Only the
 * sizes and the offsets declared here are relied upon; every byte that this
 * header calls reserved stays zero on the caller's side.
 *
 * Thread safety of the stand-in: every call may be made from any thread;
 * NET_DVR_GetLastError reports the last failure of the calling thread.
 */
#ifndef DEVSTATD_HCNETSDK_H
#define DEVSTATD_HCNETSDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command of NET_DVR_GetDVRConfig: read the IP-parameter configuration. */
#define NET_DVR_GET_IPPARACFG_V40 1062

/* Port of every device login. */
#define HCNETSDK_DEVICE_PORT 8000

/* Field widths, each with room for the ending zero byte. */
#define HCNETSDK_ADDRESS_LEN 129
#define HCNETSDK_NAME_LEN 64
#define HCNETSDK_PASSWORD_LEN 64
/* Channels of each kind that the IP-parameter configuration holds. */
#define HCNETSDK_MAX_CHANNELS 64

/* Login information, 416 bytes, filled by the caller. */
typedef struct HcLoginInfo {
  char address[HCNETSDK_ADDRESS_LEN];    /* offset 0: text, zero-ended */
  uint8_t reserved0;                     /* offset 129 */
  uint16_t port;                         /* offset 130 */
  char userName[HCNETSDK_NAME_LEN];      /* offset 132: text, zero-ended */
  char password[HCNETSDK_PASSWORD_LEN];  /* offset 196: text, zero-ended */
  uint8_t reserved1[20];                 /* offset 260 */
  int32_t asyncLogin;                    /* offset 280: 0 = synchronous */
  uint8_t reserved2[132];                /* offset 284 */
} HcLoginInfo;

/* Device information, 344 bytes, filled by the SDK at login. The stand-in
 * leaves it as the caller passed it. */
typedef struct HcDeviceInfo {
  uint8_t bytes[344];
} HcDeviceInfo;

/* One IP channel of the IP-parameter configuration, 496 bytes. */
typedef struct HcIpChannel {
  uint8_t reserved0[4];
  uint8_t online;                        /* offset 4: non-zero = online */
  uint8_t reserved1[491];
} HcIpChannel;

/* IP-parameter configuration, 50,792 bytes, filled by NET_DVR_GetDVRConfig
 * with NET_DVR_GET_IPPARACFG_V40. */
typedef struct HcIpParaConfig {
  uint8_t reserved0[8];
  uint32_t analogChannelCount;           /* offset 8 */
  uint32_t ipChannelCount;               /* offset 12 */
  uint8_t reserved1[4];
  uint8_t analogEnabled[HCNETSDK_MAX_CHANNELS];  /* offset 20: non-zero = enabled */
  uint8_t reserved2[18944];
  HcIpChannel ipChannels[HCNETSDK_MAX_CHANNELS]; /* offset 19028 */
  uint8_t reserved3[20];
} HcIpParaConfig;

#ifdef __cplusplus
#define HCNETSDK_STATIC_ASSERT static_assert
#else
#define HCNETSDK_STATIC_ASSERT _Static_assert
#endif
HCNETSDK_STATIC_ASSERT(sizeof(HcLoginInfo) == 416, "login record size");
HCNETSDK_STATIC_ASSERT(offsetof(HcLoginInfo, port) == 130, "port offset");
HCNETSDK_STATIC_ASSERT(offsetof(HcLoginInfo, userName) == 132, "user offset");
HCNETSDK_STATIC_ASSERT(offsetof(HcLoginInfo, password) == 196, "password offset");
HCNETSDK_STATIC_ASSERT(offsetof(HcLoginInfo, asyncLogin) == 280, "flag offset");
HCNETSDK_STATIC_ASSERT(sizeof(HcDeviceInfo) == 344, "device record size");
HCNETSDK_STATIC_ASSERT(sizeof(HcIpChannel) == 496, "IP channel size");
HCNETSDK_STATIC_ASSERT(sizeof(HcIpParaConfig) == 50792, "configuration size");
HCNETSDK_STATIC_ASSERT(offsetof(HcIpParaConfig, analogChannelCount) == 8, "analog count offset");
HCNETSDK_STATIC_ASSERT(offsetof(HcIpParaConfig, ipChannelCount) == 12, "IP count offset");
HCNETSDK_STATIC_ASSERT(offsetof(HcIpParaConfig, analogEnabled) == 20, "analog flags offset");
HCNETSDK_STATIC_ASSERT(offsetof(HcIpParaConfig, ipChannels) == 19028, "IP channels offset");
#undef HCNETSDK_STATIC_ASSERT

/* Error codes that the stand-in reports through NET_DVR_GetLastError.
 * Another copy of the library has codes of its own; the daemon only prints
 * them. */
#define HCNETSDK_ERR_NONE 0
#define HCNETSDK_ERR_LOGIN_REFUSED 1    /* user name or password refused */
#define HCNETSDK_ERR_CONNECT 7          /* no connection (refused, unreachable, time-out) */
#define HCNETSDK_ERR_SEND 8             /* the request could not be sent */
#define HCNETSDK_ERR_RECV 9             /* connection closed or failed while awaiting a reply */
#define HCNETSDK_ERR_RECV_TIMEOUT 10    /* the device did not answer in time */
#define HCNETSDK_ERR_BAD_REPLY 11       /* the reply broke the protocol */
#define HCNETSDK_ERR_PARAMETER 17       /* bad argument: record, command, channel, size */
#define HCNETSDK_ERR_CONFIG_REFUSED 23  /* the device refused the configuration read */
#define HCNETSDK_ERR_RESOURCES 41       /* out of sessions */
#define HCNETSDK_ERR_NO_SESSION 47      /* user ID not logged in */

/* Initialises the SDK. Returns non-zero. */
int NET_DVR_Init(void);
/* Frees every session. Returns non-zero. A later login works without a new
 * NET_DVR_Init. */
int NET_DVR_Cleanup(void);
/* Synchronous login at loginInfo's address and port. Returns the user ID,
 * 0 or more, or -1 on failure (see NET_DVR_GetLastError). */
int NET_DVR_Login_V40(HcLoginInfo* loginInfo, HcDeviceInfo* deviceInfo);
/* Ends a session. Returns non-zero on success, 0 for an unknown user ID
 * (a negative one included). */
int NET_DVR_Logout(int userId);
/* Reads a configuration of the device of userId into outBuffer. Only
 * NET_DVR_GET_IPPARACFG_V40 with channel 0 is known; outBufferSize must be
 * at least sizeof(HcIpParaConfig). Returns non-zero on success with
 * *bytesReturned set to the size written, 0 on failure. */
int NET_DVR_GetDVRConfig(int userId, unsigned int command, int channel, void* outBuffer,
                         unsigned int outBufferSize, unsigned int* bytesReturned);
/* The error code of the calling thread's last failed call. */
unsigned int NET_DVR_GetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* DEVSTATD_HCNETSDK_H */
