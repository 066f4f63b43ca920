-- The inventory database that devstatd reads. The daemon creates nothing;
-- this file sets up a local database for running and testing it.
CREATE DATABASE IF NOT EXISTS zor CHARACTER SET utf8mb4;
USE zor;

-- One row per device. TYPE and DEVICE_PORT are read as integers by the rule
-- of atoi, so they are kept as text here as an operator may have them.
CREATE TABLE IF NOT EXISTS zor_device_info (
  ID          INT AUTO_INCREMENT PRIMARY KEY,
  INDEX_CODE  TEXT,
  NAME        TEXT,
  TYPE        VARCHAR(64),
  DEVICE_IP   TEXT,
  DEVICE_PORT VARCHAR(64),
  USER_NAME   TEXT,
  PASSWORD    TEXT,
  ONLINE      INT DEFAULT 0
);

-- One row per channel of a device.
CREATE TABLE IF NOT EXISTS zor_channel (
  ID                INT AUTO_INCREMENT PRIMARY KEY,
  DEVICE_INDEX_CODE TEXT,
  NUMBER            INT,
  NAME              TEXT,
  MAIN_RTSP         TEXT,
  SUB_RTSP          TEXT,
  CHANNEL_IP        TEXT,
  USER_NAME         TEXT,
  PASSWORD          TEXT
);

-- One row per gateway.
CREATE TABLE IF NOT EXISTS b_device_zor_gateway (
  id           INT AUTO_INCREMENT PRIMARY KEY,
  gateway_code TEXT
);
