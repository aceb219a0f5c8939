// The message table: key, Chinese text, English text.
#include "client/i18n.h"

namespace tandril {

namespace {

// Both texts of a row take the same arguments, so their placeholders must agree in kind and order;
// %% prints one percent sign, as in "Receiving 40%".
constexpr Message kMessages[] = {
    {"status.off", "未连接", "Not connected"},
    {"log.prevcrash", "上次运行没有正常退出（崩溃或被系统关掉）。日志最后一步：%s",
     "The previous run did not exit cleanly (crash or killed). Last step in the log: %s"},
    {"log.progress", "接收中 %d%%", "Receiving %d%%"},
    {"voice.notfound", "没找到语音程序（Tandril语音），请重新安装", "Voice helper (Tandril语音) not found — please reinstall"},
    {"ui.lang.zh", "简体中文", "简体中文"},
};

}  // namespace

std::span<const Message> Messages() { return kMessages; }

}  // namespace tandril
