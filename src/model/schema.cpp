#include "model/schema.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// The document is a tree of objects, texts and lists of texts, written out by
// one writer. Its layout (which objects sit on one line, which members carry
// a comma after them) is part of the data, so that the text the platform gets
// stays exactly what it has always been.

// How an object is written.
enum class Layout {
  kLine,   // {"a": "x", "b": "y"}
  kBlock,  // one member a line, two columns deeper than the line that opens it; "}" on a line of its own
  kList,   // one member a line as kBlock, "}" right after the last member
};

struct Node;
using Member = std::pair<std::string_view, Node>;

struct Node {
  enum class Kind { kText, kTexts, kObject };

  // A text, written as a JSON string literal (implicit, so that the data
  // below reads as plain texts).
  Node(std::string_view text) : kind(Kind::kText), text(text) {}
  Node(const char* text) : Node(std::string_view(text)) {}
  // A list of texts on one line; may be empty.
  static Node Texts(std::vector<std::string_view> texts) {
    Node n(Kind::kTexts);
    n.texts = std::move(texts);
    return n;
  }
  static Node Object(Layout layout, std::vector<Member> members) {
    Node n(Kind::kObject);
    n.layout = layout;
    n.members = std::move(members);
    return n;
  }
  // The members go at column `at` (the closing "}" two columns left of
  // it) wherever the object opens.
  Node At(int at) && {
    column = at;
    return std::move(*this);
  }
  // A comma after the last member (the platform reads the text as a script
  // expression, where that is allowed).
  Node TrailingComma() && {
    trailing_comma = true;
    return std::move(*this);
  }

  Kind kind;
  std::string_view text;
  std::vector<std::string_view> texts;
  Layout layout = Layout::kLine;
  std::vector<Member> members;
  int column = -1;  // -1: two columns deeper than the line that opens it
  bool trailing_comma = false;

 private:
  explicit Node(Kind k) : kind(k) {}
};

Node Line(std::vector<Member> members) { return Node::Object(Layout::kLine, std::move(members)); }
Node Block(std::vector<Member> members) { return Node::Object(Layout::kBlock, std::move(members)); }
Node List(std::vector<Member> members) { return Node::Object(Layout::kList, std::move(members)); }

// `line_column`: where the line that holds the node begins.
void Write(const Node& n, int line_column, std::string& out) {
  switch (n.kind) {
    case Node::Kind::kText:
      core::AppendJsonString(out, n.text);
      return;
    case Node::Kind::kTexts:
      out += '[';
      for (size_t i = 0; i < n.texts.size(); ++i) {
        if (i > 0) out += ", ";
        core::AppendJsonString(out, n.texts[i]);
      }
      out += ']';
      return;
    case Node::Kind::kObject:
      break;
  }
  out += '{';
  const bool broken = n.layout != Layout::kLine;
  const int column = n.column >= 0 ? n.column : line_column + 2;
  for (size_t i = 0; i < n.members.size(); ++i) {
    if (broken) {
      out += '\n';
      out.append(static_cast<size_t>(column), ' ');
    } else if (i > 0) {
      out += ' ';
    }
    core::AppendJsonString(out, n.members[i].first);
    out += ": ";
    Write(n.members[i].second, broken ? column : line_column, out);
    if (i + 1 < n.members.size() || n.trailing_comma) out += ',';
  }
  if (n.layout == Layout::kBlock) {
    out += '\n';
    out.append(static_cast<size_t>(column - 2), ' ');
  }
  out += '}';
}

// A setting of one line: its type, title and (when there is one) description.
Node Field(std::string_view type, std::string_view title, std::string_view description = {}) {
  std::vector<Member> m{{"type", type}, {"title", title}};
  if (!description.empty()) m.emplace_back("description", description);
  return Line(std::move(m));
}

// A setting edited as a script, with the script the editor starts from.
Node ScriptField(std::string_view title, std::string_view description, std::string_view script) {
  return Line({{"type", "string"},
               {"title", title},
               {"description", description},
               {"fieldType", "deviceScriptEdit"},
               {"defaultScript", script}});
}

Member LocalHost() {
  return {"localHost",
          Field("string", "本地地址", "发送数据时使用的本地IP, 作为发送数据时的源地址. 如果不填写则自动选择")};
}
Member LocalPort() {
  return {"localPort",
          Field("number", "本地端口", "发送数据时使用的本地端口号, 作为发送数据时的源端口号. 如果不填写则自动选择")};
}
Member CommandHandler() {
  return {"commandHandler", ScriptField("指令处理脚本", "下发指令时, 在该脚本中组装发送的报文. 函数名必须为 'handler'",
                                        kDefaultCommandScript)};
}
Member Network() {
  return {"network",
          Line({{"type", "object"},
                {"title", "通讯监控参数"},
                {"properties",
                 Line({{"timeout",
                        Line({{"title", "通讯超时时间(s)"},
                              {"description", "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"},
                              {"type", "number"}})}})}})};
}

// The timers of an instance or table, or (`device`) of a device: the two
// differ in two descriptions. The form sits two columns left of its key.
Member Timers(bool device) {
  Node timer = Block({
      {"type", "object"},
      {"title", "定时器"},
      {"description", "用于定期的执行一些动作, 例如: 定期发送心跳信息."},
      {"required", Node::Texts({"name", "cron", "script"})},
      {"properties",
       Block({
           {"enabled",
            Block({{"type", "boolean"},
                   {"title", "开启定时器"},
                   {"description", device ? "开启定时器后, 会根据执行周期执行脚本" : "开启定时器, 驱动会定期执行脚本"}})
                .TrailingComma()},
           {"name", Field("string", "定时器名称", "定时器的名称")},
           {"cron", Block({{"type", "string"},
                           {"title", "执行周期"},
                           {"description",
                            "cron 表达式. 具体格式请参考 https://en.wikipedia.org/wiki/Cron 说明. 如果想以毫秒为单位, "
                            "可以使用 '100ms' 或 '@every 100ms' 表示每 100ms 执行一次"}})},
           {"script", Block({{"type", "string"},
                             {"title", "脚本"},
                             {"description",
                              device ? "定期执行的脚本, 脚本内必须包含一个名为 'handler' 的函数" : "定期执行的脚本"},
                             {"fieldType", "deviceScriptEdit"},
                             {"defaultScript", kDefaultTimerScript}})
                          .TrailingComma()},
       })},
  });
  return {"timers", Block({{"type", "array"}, {"title", "定时器"}, {"items", std::move(timer)}}).At(8)};
}

// The tag list; a device lists a tag's name before its id.
Member Tags(bool device) {
  Member id{"id", Field("string", "标识")};
  Member name{"name", Field("string", "名称")};
  std::vector<Member> properties;
  if (device) {
    properties = {std::move(name), std::move(id)};
  } else {
    properties = {std::move(id), std::move(name)};
  }
  properties.emplace_back("unit", Field("string", "单位"));
  return {"tags", Line({{"title", "数据点"},
                        {"type", "array"},
                        {"items", Line({{"type", "object"},
                                        {"required", Node::Texts({"id", "name"})},
                                        {"properties", Line(std::move(properties))}})}})};
}

Member Commands() {
  Node op = Line(
      {{"type", "object"},
       {"required", Node::Texts({"value"})},
       {"properties", List({{"value", Field("string", "发送内容",
                                            "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果")}})}});
  Node command =
      Line({{"type", "object"},
            {"properties", List({
                               {"name", Field("string", "name")},
                               {"form", Line({{"type", "array"}, {"title", "表单项"}, {"items", Line({})}})},
                               {"ops", Line({{"title", "指令"}, {"type", "array"}, {"items", std::move(op)}})},
                           })}});
  return {"commands", Line({{"title", "命令"}, {"type", "array"}, {"items", std::move(command)}})};
}

Node Settings(std::string_view title, std::optional<std::vector<std::string_view>> required,
              std::vector<Member> properties) {
  std::vector<Member> m{{"title", title}, {"type", "object"}};
  if (required) m.emplace_back("required", Node::Texts(std::move(*required)));
  m.emplace_back("properties", Block(std::move(properties)));
  return Block(std::move(m));
}

Node Document() {
  Node instance = Settings("实例配置", std::vector<std::string_view>{"parseHandler"},
                           {LocalHost(),
                            LocalPort(),
                            {"writeTimeout", Line({{"type", "number"},
                                                   {"title", "发送超时(ms)"},
                                                   {"description", "发送数据时的超时时间, 单位: 毫秒. 默认: 5000ms"}})
                                                 .TrailingComma()},
                            {"parseHandler", ScriptField("数据处理脚本", "处理由接收到的数据包. 函数名必须为 'handler'",
                                                         kDefaultParseScript)},
                            CommandHandler(),
                            Timers(false),
                            Network()});
  Node table = Settings("模型配置", std::vector<std::string_view>{},
                        {LocalHost(), LocalPort(), CommandHandler(), Timers(false), Network()});
  Node device =
      Settings("设备配置", std::nullopt,
               {{"customID", Field("string", "设备标识", "设备的自定义标识, 如果未定义则使用设备编号作为标识")},
                {"host", Field("string", "IP或主机名", "设备的IP地址或主机名, 用于向设备发送数据时使用")},
                {"port", Field("number", "端口", "设备的端口号, 设备接收平台发送的数据和指令的端口号")},
                LocalHost(),
                LocalPort(),
                Timers(true)});
  return Block({
      {"title", "UDP"},
      {"key", "udp-driver"},
      {"version", "__version__"},
      {"sdkVersion", "__sdk_version__"},
      {"driver", Block({{"properties", Block({{"settings", std::move(instance)}, Tags(false), Commands()})}})},
      {"model", Block({{"properties", Block({{"settings", std::move(table)}, Tags(false), Commands()})}})},
      {"device", Block({{"properties", Block({{"settings", std::move(device)}, Tags(true)})}})},
  });
}

// A JavaScript object literal in parentheses.
std::string Build() {
  std::string out = "(";
  Write(Document(), 0, out);
  out += ')';
  return out;
}

}  // namespace

const std::string& Schema() {
  static const std::string kS = Build();
  return kS;
}

}  // namespace model
