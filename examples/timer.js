// Timer script of the demo: asks the meter for a reading (frame 0x50, then a
// running counter kept in this timer's own globals).
let polls = 0;

/**
 * @param {TimerClient} client
 * @param {TimerDevice} device
 */
function handler(client, device) {
  polls++;
  client.send(Buffer.from([0x50, polls & 0xff]));
  logger.Info('poll', polls, 'sent to', device.id, 'at', device.host + ':' + device.port);
}
