// Device and channel records: defaults and independence of copies.
#include <gtest/gtest.h>

#include <list>

#include "inventory/channeldata.h"
#include "inventory/devicedata.h"

namespace {

TEST(RecordsTest, DefaultsOfBothRecords) {
  DeviceData d;
  EXPECT_EQ(d.getDeviceName(), "dev001");
  EXPECT_EQ(d.getPort(), 554);
  EXPECT_EQ(d.getCount(), 1);
  EXPECT_EQ(d.getType(), 0);
  EXPECT_EQ(d.getStatus(), 0);
  EXPECT_EQ(d.getMacInfo(), 0);
  for (const std::string& s : {d.getIP(), d.getUsrName(), d.getPasswd(), d.getDevID(),
                               d.getDevSN(), d.getDevCode()}) {
    EXPECT_EQ(s, "");
  }

  ChannelData c;
  EXPECT_EQ(c.getChannelName(), "");
  EXPECT_EQ(c.getRtspMain(), "");
  EXPECT_EQ(c.getRtspSub(), "");
  EXPECT_EQ(c.getChannelNum(), -1);
  EXPECT_EQ(c.getRealhandle(), -1);
  EXPECT_EQ(c.getCamID(), 0);
  EXPECT_EQ(c.getIsUpdata(), 0);
  EXPECT_EQ(c.GetDoRecord(), 0);
  EXPECT_FALSE(c.getUseAnalyse());
}

TEST(RecordsTest, CopiesAreIndependentAndSettersStoreAnyValue) {
  DeviceData original;
  original.setDevCode("cam-1");
  original.setIP("127.0.0.1");
  original.setPort(-8000);
  original.setType(99);
  original.setPasswd("");
  std::list<DeviceData> list;
  list.push_back(original);

  DeviceData copy(original);
  copy.setDevCode("changed");
  copy.setPort(1);
  list.front().setIP("changed");

  EXPECT_EQ(original.getDevCode(), "cam-1");
  EXPECT_EQ(original.getIP(), "127.0.0.1");
  EXPECT_EQ(original.getPort(), -8000);
  EXPECT_EQ(original.getType(), 99);
  EXPECT_EQ(list.front().getDevCode(), "cam-1");
  EXPECT_EQ(copy.getIP(), "127.0.0.1");

  ChannelData channel;
  channel.setChannelNum(3);
  channel.setRtspMain("rtsp://127.0.0.1/main");
  channel.SetUseAnalyse(true);
  ChannelData channelCopy = channel;
  channelCopy.setRtspMain("other");
  channelCopy.setChannelNum(4);
  EXPECT_EQ(channel.getRtspMain(), "rtsp://127.0.0.1/main");
  EXPECT_EQ(channel.getChannelNum(), 3);
  EXPECT_TRUE(channelCopy.getUseAnalyse());
}

}  // namespace
