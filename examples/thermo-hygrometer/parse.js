// Parse script of the TH-11 thermo-hygrometer: one 11-byte frame per datagram.
//   byte 0     0x68, start of frame
//   bytes 1-2  device number, unsigned 16-bit big endian (1001 -> device "1001")
//   byte 3     frame type: 0x01 reading, 0x90 answer to a set-interval command
//   bytes 4-5  reading: temperature in 0.01 °C, signed 16-bit big endian
//              answer:  the reporting interval now in force, in seconds
//   bytes 6-7  reading: relative humidity in 0.01 %, unsigned 16-bit big endian
//   byte 8     reading: bit 0 sensor fault, bit 1 low battery
//   bytes 9-10 CRC-16/MODBUS of bytes 0-8, low byte first
// A frame with a bad length, start byte or CRC is logged and dropped.

/**
 * @param {ParseClient} client the sender of the datagram
 * @param {Buffer} data the datagram
 * @returns {ParseRecord[]}
 */
function handler(client, data) {
  if (data.length !== 11 || data[0] !== 0x68) {
    logger.Warn('TH-11: not a frame:', data.length, 'bytes from', client.remoteAddr);
    return [];
  }
  const expected = crc.checksumModbus(data.subarray(0, 9));
  const got = data.readUInt16LE(9);
  if (expected !== got) {
    logger.Warn('TH-11: CRC', got.toString(16), 'should be', expected.toString(16), 'from', client.remoteAddr);
    return [];
  }
  const id = String(data.readUInt16BE(1));
  switch (data[3]) {
    case 0x01:
      return [{
        id: id,
        values: {
          temperature: data.readInt16BE(4) / 100,
          humidity: data.readUInt16BE(6) / 100,
          sensorFault: (data[8] & 0x01) !== 0,
          lowBattery: (data[8] & 0x02) !== 0,
        },
      }];
    case 0x90:
      logger.Info('TH-11', id, 'reports every', data.readUInt16BE(4), 's');
      return [];
    default:
      logger.Warn('TH-11', id, 'sent an unknown frame type', data[3]);
      return [];
  }
}
