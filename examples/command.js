// Command script of the demo: turns a platform command into one frame
//   0xA5, op count, then per op: offset (uint16 BE), value (int16 BE)
// e.g. {"id":"c1","name":"setpoint","ops":[{"offset":1,"value":230}]}
// (the platform's "value" reaches the script as op.Value).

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
  const ops = command.ops || [];
  const frame = Buffer.alloc(2 + ops.length * 4);
  frame[0] = 0xA5;
  frame[1] = ops.length;
  ops.forEach((op, i) => {
    frame.writeUInt16BE(op.offset || 0, 2 + i * 4);
    frame.writeInt16BE(Number(op.Value ?? 0), 4 + i * 4);
  });
  logger.Info('command', command.name, 'for', deviceId, 'serial', serialNo);
  return frame;
}
