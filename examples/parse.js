// Parse script of the demo: one reading per datagram.
//   bytes 0-1  the device's custom id (ASCII, e.g. "M1")
//   bytes 2-3  temperature in 0.1 °C, signed 16-bit big endian
//   bytes 4-5  humidity, raw 0..4095, unsigned 16-bit big endian
// Anything else is answered with a NAK and otherwise ignored.

/**
 * @param {ParseClient} client
 * @param {Buffer} data
 * @returns {ParseRecord[]}
 */
function handler(client, data) {
  if (data.length !== 6) {
    logger.Warn('unexpected frame of', data.length, 'bytes from', client.remoteAddr);
    client.send(Buffer.from([0x15]));
    return [];
  }
  return [{
    id: data.toString('ascii', 0, 2),
    values: {
      temperature: data.readInt16BE(2) / 10,
      humidity: data.readUInt16BE(4),
    },
  }];
}
