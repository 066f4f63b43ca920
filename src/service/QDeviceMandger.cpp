#include "service/QDeviceMandger.h"

#include <cstdio>

#include "toolkit/ThreadStart.h"

QDeviceMandger::QDeviceMandger() : m_updateThread() {}

QDeviceMandger* QDeviceMandger::getInstance() {
  static QDeviceMandger self;
  return &self;
}

void QDeviceMandger::init() { StartUpdataMq(); }

void QDeviceMandger::StartUpdataMq() {
  // The thread ends at once, and nothing ever waits for it. Left joinable,
  // the finished thread would keep its stack and thread record until process
  // exit; detached, they are freed as soon as it ends. No one reads the
  // handle afterwards (a detached handle must not be joined).
  if (toolkit::CreateThreadBlockingSigint(&m_updateThread, &QDeviceMandger::DisplayDateProc, this) == 0) {
    pthread_detach(m_updateThread);
  }
}

void* QDeviceMandger::DisplayDateProc(void* /*manager*/) { return nullptr; }

void QDeviceMandger::AddHasDecodeToDeque(std::string value) {
  std::printf("AddHasDecodeToDeque   m_HasQueue=%s \n", value.c_str());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_HasQueue.push(std::move(value));
}

int QDeviceMandger::GetHasDecodeDequeSize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_HasQueue.size());
}

std::string QDeviceMandger::GetHasDecodeFromDeque() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_HasQueue.empty()) return std::string();
  std::string front = m_HasQueue.front();
  if (!front.empty()) m_HasQueue.pop();
  return front;
}
