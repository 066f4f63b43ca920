// MqConnection: a broker connection that stays open between messages, lent
// out by the notification manager's connection pool
// (toolkit::ResourcePool<MqConnection>).
//
// It connects and logs in when it is created and disconnects when it is
// destroyed; each step is bounded by the client's time-outs, and the pool
// creates it outside its lock, so that slow log-ins run side by side. Not
// thread-safe: only the holder of its pool handle uses it.
// A failed connect leaves a connection whose every SendMsg fails, and a
// broker may close a connection while it waits idle; the pool checks
// neither. So its caller gives a connection up (quit(true) on the handle)
// after a failed SendMsg, after one that succeeded but left it no longer
// Usable() (the client gave up its socket though the message went through),
// and before use when an idle one is not Usable() or PeerClosed().
#pragma once

#include <string>

#include "mq/RabbitmqClient.h"

class MqConnection : public CRabbitmqClient {
 public:
  // Prints the settings (the password as "***"), then connects and logs in
  // and prints Connect's result. Always completes; nothing is retried. The
  // exchange, routing key and queue are only printed.
  MqConnection(const std::string& strHost, short iPort, const std::string& strUser,
               const std::string& strPasswd, const std::string& strExchange,
               const std::string& strRoutekey, const std::string& strQueue);
  // Disconnects; a failed close is reported by the client and ignored.
  ~MqConnection();

  // Prints the exchange, routing key and message, publishes the message and
  // prints Publish's result. Returns true when the publish succeeded; stores
  // Publish's code in *pRet when pRet is not null.
  bool SendMsg(const std::string& strExchange, const std::string& strRoutekey,
               const std::string& strMsg, int* pRet = nullptr);
};
