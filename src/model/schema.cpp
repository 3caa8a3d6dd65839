#include "model/schema.h"

#include "core/text.h"

namespace model {

const char* const kDefaultParseScript = R"(/**
 * 数据处理脚本, 解析从客户端接收到的数据并转换为平台规定的数据格式
 *
 * client: 发送数据的客户端
 *   client.remoteAddr  客户端地址, 例如 192.168.1.10:5000
 *   client.ip          客户端 IP
 *   client.Port        客户端端口
 *   client.send(data)  向客户端回复数据, data 为 Buffer; 失败时返回 Error 对象
 * data: 接收到的数据, Buffer
 *
 * 返回: 采集到的数据数组; 返回 undefined 表示没有解析出有效数据
 */
function handler(client, data) {
  return [
    {
      // 设备编号或自定义标识
      id: "deviceId",
      // 设备表标识, 可选; 多个设备表中有相同的设备编号或自定义标识时必须填写, 否则数据被丢弃
      table: "tableId",
      // 采集时间, 毫秒; 0 表示使用服务器时间
      time: new Date().getTime(),
      // 数据点标识 -> 值
      values: {
        "tagId1": 123,
        "tagId2": "abc"
      }
    }
  ];
}
)";

const char* const kDefaultCommandScript = R"(/**
 * 指令处理脚本, 下发指令时, 在该脚本中根据指令参数组装发送的报文
 *
 * client:     客户端, client.send(host, port, data) 发送数据
 * serialNo:   指令流水号
 * table:      设备表标识
 * deviceId:   设备编号
 * deviceIp:   设备 IP 或主机名
 * devicePort: 设备端口
 * command:    指令内容 (id, name, ops, params)
 *
 * 返回: 要发送的报文, Buffer
 */
function handler(client, serialNo, table, deviceId, deviceIp, devicePort, command) {
  var buf = Buffer.alloc(12);
  buf[0] = "@".charCodeAt(0);      // 帧头
  buf[1] = 0x01;                   // 指令类型
  buf.writeUInt16BE(0x0009, 2);    // 长度
  buf.writeUInt32BE(0x12345678, 4); // 数据
  buf.writeUInt16BE(0x1234, 8);    // 校验 (示例)
  buf[10] = "#".charCodeAt(0);     // 帧尾
  return buf;
}
)";

const char* const kDefaultTimerScript = R"(/**
 * 定时器脚本, 定时执行一些动作. 例如: 定时发送数据请求报文
 *
 * client: 客户端, client.send(data) 向设备发送数据
 * device: 设备
 *   device.id       设置了自定义标识时为自定义标识, 否则为设备编号
 *   device.tableId  设备表标识
 *   device.host     设备 IP 或主机名
 *   device.port     设备端口
 */
function handler(client, device) {
  client.send(Buffer.from("ping"));
}
)";

namespace {

std::string Lit(const char* script) {
  std::string out;
  core::AppendJsonString(out, script);
  return out;
}

std::string Timers(bool device) {
  return std::string(R"({
        "type": "array",
        "title": "定时器",
        "items": {
          "type": "object",
          "title": "定时器",
          "description": "用于定期的执行一些动作, 例如: 定期发送心跳信息.",
          "required": ["name", "cron", "script"],
          "properties": {
            "enabled": {
              "type": "boolean",
              "title": "开启定时器",
              "description": ")") +
         (device ? "开启定时器后, 会根据执行周期执行脚本" : "开启定时器, 驱动会定期执行脚本") + R"(",
            },
            "name": {"type": "string", "title": "定时器名称", "description": "定时器的名称"},
            "cron": {
              "type": "string",
              "title": "执行周期",
              "description": "cron 表达式. 具体格式请参考 https://en.wikipedia.org/wiki/Cron 说明. 如果想以毫秒为单位, 可以使用 '100ms' 或 '@every 100ms' 表示每 100ms 执行一次"
            },
            "script": {
              "type": "string",
              "title": "脚本",
              "description": ")" +
         (device ? "定期执行的脚本, 脚本内必须包含一个名为 'handler' 的函数" : "定期执行的脚本") + R"(",
              "fieldType": "deviceScriptEdit",
              "defaultScript": )" +
         Lit(kDefaultTimerScript) + R"(,
            }
          }
        }
      })";
}

const char* const kLocal = R"(
          "localHost": {"type": "string", "title": "本地地址", "description": "发送数据时使用的本地IP, 作为发送数据时的源地址. 如果不填写则自动选择"},
          "localPort": {"type": "number", "title": "本地端口", "description": "发送数据时使用的本地端口号, 作为发送数据时的源端口号. 如果不填写则自动选择"},)";

std::string CommandHandler() {
  return R"(
          "commandHandler": {"type": "string", "title": "指令处理脚本", "description": "下发指令时, 在该脚本中组装发送的报文. 函数名必须为 'handler'", "fieldType": "deviceScriptEdit", "defaultScript": )" +
         Lit(kDefaultCommandScript) + "},";
}

const char* const kNetwork = R"JS(
          "network": {"type": "object", "title": "通讯监控参数", "properties": {"timeout": {"title": "通讯超时时间(s)", "description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍", "type": "number"}}})JS";

std::string Tags(bool device) {
  const char* id = R"("id": {"type": "string", "title": "标识"})";
  const char* name = R"("name": {"type": "string", "title": "名称"})";
  return std::string(
             R"({"title": "数据点", "type": "array", "items": {"type": "object", "required": ["id", "name"], "properties": {)") +
         (device ? std::string(name) + ", " + id : std::string(id) + ", " + name) +
         R"(, "unit": {"type": "string", "title": "单位"}}}})";
}

const char* const kCommands = R"({"title": "命令", "type": "array", "items": {"type": "object", "properties": {
        "name": {"type": "string", "title": "name"},
        "form": {"type": "array", "title": "表单项", "items": {}},
        "ops": {"title": "指令", "type": "array", "items": {"type": "object", "required": ["value"], "properties": {
          "value": {"type": "string", "title": "发送内容", "description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"}}}}}}})";

std::string Build() {
  std::string s = R"(({
  "title": "UDP",
  "key": "udp-driver",
  "version": "__version__",
  "sdkVersion": "__sdk_version__",
  "driver": {
    "properties": {
      "settings": {
        "title": "实例配置",
        "type": "object",
        "required": ["parseHandler"],
        "properties": {)";
  s += kLocal;
  s += R"JS(
          "writeTimeout": {"type": "number", "title": "发送超时(ms)", "description": "发送数据时的超时时间, 单位: 毫秒. 默认: 5000ms",},
          "parseHandler": {"type": "string", "title": "数据处理脚本", "description": "处理由接收到的数据包. 函数名必须为 'handler'", "fieldType": "deviceScriptEdit", "defaultScript": )JS";
  s += Lit(kDefaultParseScript) + "},";
  s += CommandHandler();
  s += "\n          \"timers\": " + Timers(false) + ",";
  s += kNetwork;
  s += R"(
        }
      },
      "tags": )" +
       Tags(false) + R"(,
      "commands": )" +
       kCommands + R"(
    }
  },
  "model": {
    "properties": {
      "settings": {
        "title": "模型配置",
        "type": "object",
        "required": [],
        "properties": {)";
  s += kLocal;
  s += CommandHandler();
  s += "\n          \"timers\": " + Timers(false) + ",";
  s += kNetwork;
  s += R"(
        }
      },
      "tags": )" +
       Tags(false) + R"(,
      "commands": )" +
       kCommands + R"(
    }
  },
  "device": {
    "properties": {
      "settings": {
        "title": "设备配置",
        "type": "object",
        "properties": {
          "customID": {"type": "string", "title": "设备标识", "description": "设备的自定义标识, 如果未定义则使用设备编号作为标识"},
          "host": {"type": "string", "title": "IP或主机名", "description": "设备的IP地址或主机名, 用于向设备发送数据时使用"},
          "port": {"type": "number", "title": "端口", "description": "设备的端口号, 设备接收平台发送的数据和指令的端口号"},)";
  s += kLocal;
  s += "\n          \"timers\": " + Timers(true);
  s += R"(
        }
      },
      "tags": )" +
       Tags(true) + R"(
    }
  }
}))";
  return s;
}

}  // namespace

const std::string& Schema() {
  static const std::string kS = Build();
  return kS;
}

}  // namespace model
