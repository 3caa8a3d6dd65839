// Command script of the TH-11 thermo-hygrometer: "setInterval" sets how
// often the device reports, in seconds (10 to 3600). The platform sends
//   {"id":"...","name":"setInterval","ops":[{"value":"60"}]}
// and the script receives the operation's value as op.Value.
// The frame (8 bytes):
//   0x68, device number (16-bit big endian), 0x10, seconds (16-bit big endian),
//   CRC-16/MODBUS of the first 6 bytes, low byte first.
// The device answers with a 0x90 frame (see parse.js).

/**
 * @param {CommandClient} client
 * @param {string} serialNo
 * @param {string} table
 * @param {string} deviceId
 * @param {string} deviceIp
 * @param {number} devicePort
 * @param {DeviceCommand} command
 * @returns {Buffer}
 */
function handler(client, serialNo, table, deviceId, deviceIp, devicePort, command) {
  if (command.name !== 'setInterval') throw new Error('TH-11 knows no command ' + command.name);
  const ops = command.ops || [];
  const seconds = Number(ops.length > 0 ? ops[0].Value : NaN);
  if (!Number.isInteger(seconds) || seconds < 10 || seconds > 3600) {
    throw new Error('setInterval needs a whole number of seconds from 10 to 3600');
  }
  const frame = Buffer.alloc(8);
  frame[0] = 0x68;
  frame.writeUInt16BE(Number(deviceId), 1);
  frame[3] = 0x10;
  frame.writeUInt16BE(seconds, 4);
  frame.writeUInt16LE(crc.checksumModbus(frame.subarray(0, 6)), 6);
  logger.Info('TH-11', deviceId, 'at', deviceIp + ':' + devicePort, 'set to report every', seconds, 's');
  return frame;
}
