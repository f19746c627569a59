#pragma once

#include "printagent/config.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace printagent {

/// The setup page template: the bilingual HTML guide with five positional placeholders,
/// "%[1]s" for the HTML-escaped primary agent URL (four times), "%[2]s" for the English and
/// "%[3]s" for the Chinese LAN block, "%[4]s" and "%[5]s" for the English and Chinese section
/// on the allowed origins (empty when every origin is allowed). It holds no other percent sign, no tab, no carriage
/// return and no line break after its last line.
extern const std::string_view setupPageHTML;

/// The English paragraph shown instead of the LAN list when the agent listens on this computer only.
inline constexpr std::string_view kLANFallbackEN =
    "<p>Agent listens on this PC only. Reinstall using the Mac <code>.pkg</code> or Windows <code>Setup.exe</code> "
    "to enable LAN access.</p>";

/// The Chinese paragraph shown instead of the LAN list when the agent listens on this computer only.
inline constexpr std::string_view kLANFallbackZH =
    "<p>当前 Agent 仅监听本机。请重新运行 Mac <code>.pkg</code> 或 Windows <code>Setup.exe</code> 安装包以开启局域网。</p>";

/// The template with every "%[1]s" to "%[5]s" replaced by the first to fifth argument, inserted
/// unchanged; all other text is copied as it is.
std::string fillPlaceholders(std::string_view tmpl, const std::array<std::string_view, 5>& args);

/// The English and Chinese setup page sections that list the allowed origins; both empty when
/// the list is.
std::array<std::string, 2> allowedOriginsHTML(const std::vector<std::string>& origins);

/// The certificate directory the HTTP routes read: CertDir trimmed, else the default one (empty
/// when there is none).
std::string certDirOf(const Config& cfg);

/// The text with "&", "'", "<", ">" and the double quote replaced by "&amp;", "&#39;", "&lt;",
/// "&gt;" and "&#34;"; every other character is kept.
std::string htmlEscape(std::string_view text);

/// The LAN block of the setup page: "<ul>", one item per URL in the given order (the URL in a
/// code element, then links to its /setup and /health), "</ul>"; empty for no URLs.
std::string buildLANListHTML(const std::vector<std::string>& urls);

/// The LAN block, unless it is blank (only white space), in which case the fallback paragraph.
std::string_view lanListOr(std::string_view block, std::string_view fallback);

}  // namespace printagent
