/*
 * Builds the table that ties each configuration key to its default, its field in Config and its
 * text in the dump. Key makes the usual row: it deduces the field's type from the accessor it is
 * given, and that type selects, at compile time, the parser in Convert and the formatter in Shown.
 * Build lists the rows section by section, AddTlsKeys adds the same block for each link, and
 * ConfigKeys keeps the result for the life of the process. The rows hold accessors, not values of
 * a Config, so one table can serve several records.
 */
#include "sdk/driver/config_keys.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <type_traits>

#include "core/assign_or_return.h"
#include "core/text.h"
#include "sdk/driver/config_record.h"

namespace sdk {
namespace {

// Lets `if constexpr` tell a std::optional field from a plain one; the specialization below
// matches an optional of whatever type.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Parses a raw value into exactly the type of the field. The branch is chosen by type at compile
// time, so a field of an unsupported type stops the build instead of failing at start-up.
template <class T>
core::Result<T> Convert(const RawValue& v, const std::string& key) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ToText(v, key);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is itself an unsigned integral type, so this test must come before the unsigned branch,
    // which would read the value as a number no greater than 1.
    return ToBool(v, key);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ToInt64(v, key);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return ToInt32(v, key);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // The limit is the field type's own maximum, 65535 for a uint16_t, and the narrowing cast
    // below relies on it to lose nothing.
    ASSIGN_OR_RETURN(const uint64_t n, ToUint64(v, key, std::numeric_limits<T>::max()));
    return static_cast<T>(n);
  } else if constexpr (std::is_same_v<T, core::Duration>) {
    return ToDuration(v, key);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "no conversion for this field type");
    return ToList(v, key);
  }
}

template <class T>
std::string Shown(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, AtomicText>) {
    return v.Get();
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integral branch, which would also accept a bool and print 1 or 0.
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, core::Duration>) {
    return core::FormatDuration(v);
  } else if constexpr (IsOptional<T>::value) {
    // A set optional is shown as the value it holds, so an optional that holds an empty text
    // prints nothing, unlike one that is not set.
    return v ? Shown(*v) : std::string("(not set)");
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "no display for this field type");
    // A list of "a:1" and "b:2" prints as [a:1 b:2], an empty one as [].
    return fmt::format("[{}]", fmt::join(v, " "));
  }
}

enum class Display { kPlain, kSecret };

// A check of a converted value beyond its type: an error naming the key, or Ok.
template <class T>
using Check = std::function<core::Status(const T& value, const std::string& key)>;

// A row for the record field `field` returns; `shown` is its place in the dump.
//  - An optional field is left alone unless some source gives a value.
//  - Any other field gets its type's zero when no source has a value.
//  - `check`, when given, vets a value some source gave.
template <class F, class T = std::remove_reference_t<std::invoke_result_t<F, Config&>>>
KeyDef Key(std::string key, std::optional<RawValue> def, std::string shown, F field, Display display = Display::kPlain,
           Check<T> check = nullptr) {
  // T comes from what `field` returns for a Config&. The accessor has to return a reference,
  // because the setter below writes through it; hence the `-> auto&` on the lambdas passed in.
  KeyDef row;
  row.key = std::move(key);
  row.def = std::move(def);
  row.shown = std::move(shown);
  // `field` and `check` are captured by copy because the row lives on in the static table after
  // this call has returned.
  row.set = [field, check](Config& c, const std::optional<RawValue>& raw, const std::string& k) -> core::Status {
    T& dst = field(c);
    if constexpr (std::is_same_v<T, AtomicText>) {
      ASSIGN_OR_RETURN(std::string v, raw ? ToText(*raw, k) : core::Result<std::string>(std::string()));
      dst.Set(std::move(v));
    } else if constexpr (IsOptional<T>::value) {
      // A key that is present but null counts as not given, so the field keeps what the record
      // already held.
      if (!raw || raw->kind == RawValue::Kind::kNull) return core::Status::Ok();
      ASSIGN_OR_RETURN(dst, Convert<typename T::value_type>(*raw, k));
    } else {
      if (!raw) {
        // Written even though nothing was given, so initial values in the record's declaration do
        // not survive for plain fields. A setting that needs a non-zero start value must have it
        // as the row's default.
        dst = T{};
        return core::Status::Ok();
      }
      // Converted into a local first: a value that fails its check returns before the field is
      // touched.
      ASSIGN_OR_RETURN(T v, Convert<T>(*raw, k));
      if (check) RETURN_IF_ERROR(check(v, k));
      dst = std::move(v);
    }
    return core::Status::Ok();
  };
  row.show = [field, display](const Config& c) {
    // One accessor serves both writing and reading, and it takes a mutable Config. The cast is for
    // that signature only; nothing is modified here.
    const T& v = field(const_cast<Config&>(c));
    if (display == Display::kSecret) {
      // The mask has a fixed length, so it does not give away the length of the secret, while an
      // empty result still tells the reader of the dump that none is set.
      return Shown(v).empty() ? std::string() : std::string("******");
    }
    return Shown(v);
  };
  return row;
}

// The row has no `set` and no `show`. Code that walks the table must test them before the call,
// since calling an empty std::function throws std::bad_function_call.
KeyDef Section(std::string key) {
  KeyDef row;
  row.key = std::move(key);
  row.section = true;
  return row;
}

// A key with a default but no field (still known to the environment look-up).
KeyDef DefaultOnly(const char* key, RawValue def) {
  // With `set` left empty, the default stays in the table and reaches no field of the record.
  KeyDef row;
  row.key = key;
  row.def = std::move(def);
  return row;
}

// A key read outside the record, by code that asks the loader itself (the
// listening port and the receive loops): known, so the file may hold it.
KeyDef Outside(const char* key) {
  KeyDef row;
  row.key = key;
  return row;
}

// The rows of one link's `tls` block: `key` is its place in files
// ("mq.mqtt.tls"), `shown` its place in the dump ("MQ.MQTT.Tls"), `block`
// gives the record.
template <class B>
void AddTlsKeys(std::vector<KeyDef>& rows, const std::string& key, const std::string& shown, B block) {
  using V = RawValue;
  // The section row comes first, then eight keys. With "mq.kafka.tls" and "MQ.Kafka.Tls" the first
  // of them is read from "mq.kafka.tls.enable" and shown as "MQ.Kafka.Tls.Enable".
  rows.push_back(Section(key));
  // `block` is captured by value here and below; a reference to the parameter would dangle once
  // this function returns, and the rows are used long after that.
  rows.push_back(Key(
      key + ".enable", V::Bool(false), shown + ".Enable", [block](Config & c) -> auto& { return block(c).Enable; }));
  rows.push_back(Key(
      key + ".ca", V::Text(""), shown + ".CA", [block](Config & c) -> auto& { return block(c).CA; }));
  rows.push_back(Key(
      key + ".cert", V::Text(""), shown + ".Cert", [block](Config & c) -> auto& { return block(c).Cert; }));
  rows.push_back(Key(
      key + ".key", V::Text(""), shown + ".Key", [block](Config & c) -> auto& { return block(c).Key; }));
  rows.push_back(Key(
      key + ".keyPassword", V::Text(""),
      shown + ".KeyPassword", [block](Config & c) -> auto& { return block(c).KeyPassword; }, Display::kSecret));
  rows.push_back(Key(
      key + ".keyPasswordFile", V::Text(""),
      shown + ".KeyPasswordFile", [block](Config & c) -> auto& { return block(c).KeyPasswordFile; }));
  rows.push_back(Key(
      key + ".serverName", V::Text(""),
      shown + ".ServerName", [block](Config & c) -> auto& { return block(c).ServerName; }));
  rows.push_back(Key(
      key + ".insecureSkipVerify", V::Bool(false),
      shown + ".InsecureSkipVerify", [block](Config & c) -> auto& { return block(c).InsecureSkipVerify; }));
}

// The dump's place of a field is its path in the record.
#define FIELD(path) \
#path, [](Config & c) -> auto& { return c.path; }

// The parameter type must equal the field's type, because Key takes a Check of exactly that type.
// MQTT also defines level 2, which is refused here.
core::Status QosCheck(const uint64_t& v, const std::string& key) {
  if (v > 1) return core::Errorf("'{}' should be 0 or 1: {} is neither", key, v);
  return core::Status::Ok();
}

// Letter case is ignored, so "Leader" passes, and so does an empty text. The check only accepts or
// refuses: the field keeps the spelling that was given.
core::Status AcksCheck(const std::string& v, const std::string& key) {
  const std::string word = core::AsciiLower(v);
  if (!word.empty() && word != "leader" && word != "all") {
    return core::Errorf("'{}' should be leader or all: \"{}\" is neither", key, v);
  }
  return core::Status::Ok();
}

// FIELD(MQ.Type) expands to two arguments of Key, the text "MQ.Type" and an accessor returning
// c.MQ.Type, so a field that is renamed in the record also changes its name in the dump.
std::vector<KeyDef> Build() {
  using V = RawValue;
  // A row with this default leaves an optional field unset and gives a plain one its zero, such as
  // an empty text or false.
  const auto none = std::nullopt;
  // The broker and driver-manager host names are the names the deployment
  // resolves. Passwords have no built-in value: they come from the file
  // (etc/config.yaml ships the deployment's default), a file named by the
  // `...File` key, or the environment; the empty default keeps them known to
  // the environment look-up.
  std::vector<KeyDef> rows = {
      Key("serviceId", none, FIELD(ServiceID)),
      Key("groupId", none, FIELD(GroupID)),
      Key("project", none, FIELD(Project)),
      Section("driver"),
      Key("driver.id", none, FIELD(Driver.ID)),
      Key("driver.name", none, FIELD(Driver.Name)),

      Section("server"),
      Outside("server.port"),
      Outside("server.readBuffer"),
      Outside("server.parseTimeout"),
      Outside("server.loops"),
      Outside("server.batchWait"),

      Section("driverGrpc"),
      Section("driverGrpc.health"),
      Key("driverGrpc.host", V::Text("driver-manager"), FIELD(DriverGrpc.Host)),
      Key("driverGrpc.port", V::Int(9224), FIELD(DriverGrpc.Port)),
      Key("driverGrpc.health.requestTime", V::Text("10s"), FIELD(DriverGrpc.Health.RequestTime)),
      Key("driverGrpc.health.retry", V::Int(3), FIELD(DriverGrpc.Health.Retry)),
      Key("driverGrpc.waitTime", V::Text("5s"), FIELD(DriverGrpc.WaitTime)),
      Key("driverGrpc.timeout", V::Text("600s"), FIELD(DriverGrpc.Timeout)),
      Key("driverGrpc.limit", V::Int(100), FIELD(DriverGrpc.Limit)),
      Key("driverGrpc.maxRequests", V::Int(64), FIELD(DriverGrpc.MaxRequests)),
  };
  // The helper appends to the finished vector and cannot stand inside a braced list, so the table
  // is built in pieces. The calls are placed where their rows belong in the record's order.
  AddTlsKeys(
      rows, "driverGrpc.tls", "DriverGrpc.Tls", [](Config & c) -> auto& { return c.DriverGrpc.Tls; });

  rows.insert(rows.end(),
              {
                  Section("log"),
                  Section("log.syslog"),
                  Key("log.level", V::Int(4), FIELD(Log.Level)),
                  Key("log.format", V::Text("json"), FIELD(Log.Format)),
                  Key("log.output", V::Text("stdout"), FIELD(Log.Output)),
                  Key("log.outputFile", none, FIELD(Log.OutputFile)),
                  Key("log.maxAge", none, FIELD(Log.MaxAge)),
                  Key("log.rotationTime", none, FIELD(Log.RotationTime)),
                  Key("log.rotationSize", none, FIELD(Log.RotationSize)),
                  Key("log.rotationCount", none, FIELD(Log.RotationCount)),
                  Key("log.syslog.serviceName", none, FIELD(Log.Syslog.ServiceName)),
                  Key("log.syslog.projectId", none, FIELD(Log.Syslog.ProjectId)),

                  Section("mq"),
                  Section("mq.mqtt"),
                  Section("mq.rabbit"),
                  Section("mq.kafka"),
                  Key("mq.type", V::Text("mqtt"), FIELD(MQ.Type)),
                  Key("mq.timeout", V::Text("60s"), FIELD(MQ.Timeout)),
                  Key("mq.mqtt.host", V::Text("mqtt"), FIELD(MQ.MQTT.Host)),
                  Key("mq.mqtt.port", V::Int(1883), FIELD(MQ.MQTT.Port)),
                  Key("mq.mqtt.username", V::Text("admin"), FIELD(MQ.MQTT.Username)),
                  Key("mq.mqtt.password", V::Text(""), FIELD(MQ.MQTT.Password), Display::kSecret),
                  Key("mq.mqtt.passwordFile", V::Text(""), FIELD(MQ.MQTT.PasswordFile)),
                  Key("mq.mqtt.keepAlive", V::Int(60), FIELD(MQ.MQTT.KeepAlive)),
                  Key("mq.mqtt.connectTimeout", V::Int(20), FIELD(MQ.MQTT.ConnectTimeout)),
                  Key("mq.mqtt.protocolVersion", V::Int(4), FIELD(MQ.MQTT.ProtocolVersion)),
                  Key("mq.mqtt.qos", V::Int(0), FIELD(MQ.MQTT.QoS), Display::kPlain, Check<uint64_t>(QosCheck)),
              });
  // The port 1883 above is the default without TLS. When this block is enabled and no source gives
  // "mq.mqtt.port", FinishLinks replaces it with 8883; it does the same for RabbitMQ, from 5672 to
  // 5671. It asks for those keys by name, so a key renamed here has to be renamed there too.
  AddTlsKeys(
      rows, "mq.mqtt.tls", "MQ.MQTT.Tls", [](Config & c) -> auto& { return c.MQ.MQTT.Tls; });

  rows.insert(rows.end(), {
                              Key("mq.rabbit.host", V::Text("rabbitmq"), FIELD(MQ.Rabbit.Host)),
                              Key("mq.rabbit.port", V::Int(5672), FIELD(MQ.Rabbit.Port)),
                              Key("mq.rabbit.username", V::Text("admin"), FIELD(MQ.Rabbit.Username)),
                              Key("mq.rabbit.password", V::Text(""), FIELD(MQ.Rabbit.Password), Display::kSecret),
                              Key("mq.rabbit.passwordFile", V::Text(""), FIELD(MQ.Rabbit.PasswordFile)),
                              Key("mq.rabbit.vHost", none, FIELD(MQ.Rabbit.VHost)),
                              // The program's own messages go to this exchange; amq.topic exists in every vhost.
                              Key("mq.rabbit.exchange", V::Text("amq.topic"), FIELD(MQ.Rabbit.Exchange)),
                              Key("mq.rabbit.queue", none, FIELD(MQ.Rabbit.Queue)),
                              Key("mq.rabbit.confirm", V::Bool(false), FIELD(MQ.Rabbit.Confirm)),
                          });
  AddTlsKeys(
      rows, "mq.rabbit.tls", "MQ.Rabbit.Tls", [](Config & c) -> auto& { return c.MQ.Rabbit.Tls; });

  rows.insert(rows.end(), {
                              Key("mq.kafka.brokers", V::List({"kafka:9092"}), FIELD(MQ.Kafka.Brokers)),
                              Key("mq.kafka.version", none, FIELD(MQ.Kafka.Version)),
                              Key("mq.kafka.groupId", none, FIELD(MQ.Kafka.GroupID)),
                              Key("mq.kafka.clientId", none, FIELD(MQ.Kafka.ClientID)),
                              Key("mq.kafka.maxOpenRequests", none, FIELD(MQ.Kafka.MaxOpenRequests)),
                              Key("mq.kafka.balancer", none, FIELD(MQ.Kafka.Balancer)),
                              Key("mq.kafka.partition", none, FIELD(MQ.Kafka.Partition)),
                              Key("mq.kafka.autoCommit", none, FIELD(MQ.Kafka.AutoCommit)),
                              Key("mq.kafka.requiredAcks", none, FIELD(MQ.Kafka.RequiredAcks), Display::kPlain,
                                  Check<std::string>(AcksCheck)),
                              Key("mq.kafka.idempotent", V::Bool(false), FIELD(MQ.Kafka.Idempotent)),
                          });
  // This adds a serverName key for Kafka as well, but FinishLinks reports an error when it is
  // filled while TLS is on.
  AddTlsKeys(
      rows, "mq.kafka.tls", "MQ.Kafka.Tls", [](Config & c) -> auto& { return c.MQ.Kafka.Tls; });

  // An empty mechanism means no SASL. The password and passwordFile rows need empty defaults:
  // FinishLinks tells by emptiness which of the two was given, and a built-in password would make
  // every passwordFile a conflict.
  rows.insert(rows.end(),
              {
                  Section("mq.kafka.sasl"),
                  Key("mq.kafka.sasl.mechanism", V::Text(""), FIELD(MQ.Kafka.Sasl.Mechanism)),
                  Key("mq.kafka.sasl.username", V::Text(""), FIELD(MQ.Kafka.Sasl.Username)),
                  Key("mq.kafka.sasl.password", V::Text(""), FIELD(MQ.Kafka.Sasl.Password), Display::kSecret),
                  Key("mq.kafka.sasl.passwordFile", V::Text(""), FIELD(MQ.Kafka.Sasl.PasswordFile)),
                  Section("mq.buffer"),
                  Key("mq.buffer.memory", V::Int(100000), FIELD(MQ.Buffer.Memory)),
                  Key("mq.buffer.memoryLimit", V::Int(64), FIELD(MQ.Buffer.MemoryLimit)),
                  Key("mq.buffer.dir", V::Text(""), FIELD(MQ.Buffer.Dir)),
                  Key("mq.buffer.disk", V::Int(1024), FIELD(MQ.Buffer.Disk)),
                  Key("mq.buffer.fsync", V::Text("1s"), FIELD(MQ.Buffer.Fsync)),
                  Section("mq.reconnect"),
                  Key("mq.reconnect.max", V::Text("5s"), FIELD(MQ.Reconnect.Max)),

                  Section("pprof"),
                  Key("pprof.enable", none, FIELD(Pprof.Enable)),
                  Key("pprof.host", none, FIELD(Pprof.Host)),
                  Key("pprof.port", none, FIELD(Pprof.Port)),

                  Section("script"),
                  DefaultOnly("script.parseTimeout", V::Text("1s")),
                  Key("script.timerTimeout", V::Text("60s"), FIELD(Script.TimerTimeout)),
                  Key("script.memoryLimit", V::Int(128), FIELD(Script.MemoryLimit)),
                  Key("script.stackSize", V::Int(1024), FIELD(Script.StackSize)),
                  Key("script.moduleRoot", V::Text(""), FIELD(Script.ModuleRoot)),

                  Section("metrics"),
                  Key("metrics.enable", V::Bool(false), FIELD(Metrics.Enable)),
                  Key("metrics.host", V::Text("127.0.0.1"), FIELD(Metrics.Host)),
                  Key("metrics.port", V::Int(9110), FIELD(Metrics.Port)),
              });
  return rows;
}

#undef FIELD

}  // namespace

// Concurrent first calls are fine: the language runs the initialization of a local static once and
// makes the other callers wait for it. The returned reference stays valid until static objects are
// destroyed at exit.
const std::vector<KeyDef>& ConfigKeys() {
  static const std::vector<KeyDef> kKeys = Build();
  return kKeys;
}

}  // namespace sdk
