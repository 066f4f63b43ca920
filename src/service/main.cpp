// devstatd: reports the online state of the inventory's devices to the broker.
#include <semaphore.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "inventory/MyCommonData.h"
#include "mq/Notify2MqManager.h"
#include "service/CTimer.h"
#include "service/QDeviceMandger.h"
#include "base/SingletonHolder.h"

namespace {

sem_t* g_wake = nullptr;

void OnSigint(int /*signo*/) {
  if (g_wake != nullptr) sem_post(g_wake);
}

void PrintLine(const char* text) { std::printf("%s\n", text); }

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  // One diagnostic line at a time, also when standard output is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  PrintLine("----------");
  QDeviceMandger::getInstance()->init();
  CMyCommonData::GetInstance()->ConnectMysql();
  XCommon::SingletonHolder<Notify2MqManager>::Instance()->Init();
  XCommon::SingletonHolder<Notify2MqManager>::Instance()->Start();

  CTimer timer(300, 0);
  timer.StartTimer();
  PrintLine("=================run-ing=====================");

  // Posted from the signal handler; never destroyed, since a SIGINT may
  // still arrive while the exit handlers run.
  static sem_t sem;
  sem_init(&sem, 0, 0);
  g_wake = &sem;
  std::signal(SIGINT, &OnSigint);
  while (sem_wait(&sem) == -1 && errno == EINTR) {
  }

  timer.StopTimer();
  return 0;
}
