/*
 * Opens a broker connection when constructed and closes it when destroyed, printing every setting
 * and result to standard output; SendMsg publishes one message through the inherited client and
 * turns its status code into a boolean.
 */
#include "mq/MqConnection.h"

#include <cstdio>

#include "base/Settings.h"

MqConnection::MqConnection(const std::string& strHost, short iPort, const std::string& strUser,
                           const std::string& strPasswd, const std::string& strExchange,
                           const std::string& strRoutekey, const std::string& strQueue) {
  std::printf("ip:%s\n", strHost.c_str());
  std::printf("port:%d\n", static_cast<int>(iPort));
  std::printf("user:%s\n", strUser.c_str());
  // The password argument itself is never printed.
  std::printf("password:%s\n", kMaskedPassword);
  std::printf("exchange:%s\n", strExchange.c_str());
  std::printf("Routekey:%s\n", strRoutekey.c_str());
  std::printf("queue:%s\n", strQueue.c_str());
  // A failed connect is only printed: nothing is thrown or retried.
  const int ret = Connect(strHost, static_cast<int>(iPort), strUser, strPasswd);
  std::printf("Rabbitmq Connect Ret: %d\n", ret);
}

MqConnection::~MqConnection() { Disconnect(); }

bool MqConnection::SendMsg(const std::string& strExchange, const std::string& strRoutekey,
                           const std::string& strMsg, int* pRet) {
  std::printf("exchanage:%s\n", strExchange.c_str());
  std::printf("routine:%s\n", strRoutekey.c_str());
  std::printf("msg:%s\n", strMsg.c_str());
  const int ret = Publish(strMsg, strExchange, strRoutekey);
  std::printf("Rabbitmq Publish 1 Ret: %d\n", ret);
  // Publish gives 0 on success, -1 or -2 when the channel did not open, and -3 otherwise.
  if (pRet != nullptr) *pRet = ret;
  return ret == 0;
}
