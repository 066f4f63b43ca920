-- A small sample inventory for a local run: a host that answers ICMP echo,
-- a camera and a recorder with nothing behind them (reported offline), and
-- a device of a type that is not probed.
INSERT INTO zor_device_info (INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT, USER_NAME, PASSWORD) VALUES
  ('sample-ping-0001', 'loopback host', '5', '127.0.0.1', '0', '', ''),
  ('sample-cam-0002', 'sample camera', '0', '127.0.0.2', '8000', 'admin', 'sample-password'),
  ('sample-nvr-0003', 'sample recorder', '2', '127.0.0.3', '8000', 'admin', 'sample-password'),
  ('sample-other-0004', 'not probed', '7', '127.0.0.4', '0', '', '');
