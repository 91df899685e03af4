/*
 * Turns an invitation into a link and back, and hands the typed form of its token to PairingCode.
 * The writer and the reader share the item names below, so changing one changes both directions.
 * Reading goes through UrlQuery::parse, which has already undone the percent-encoding, and an
 * invitation is filled in once the id and the token have passed their checks.
 */
#include "kit/security/pairing_invitation.h"

#include "kit/security/base32.h"
#include "kit/security/pairing.h"
#include "kit/security/pairing_code.h"
#include "kit/security/url_query.h"

namespace tamberlyn {
namespace {

constexpr std::string_view invitationHost = "pair";
constexpr std::string_view hostIDItem = "h";
constexpr std::string_view hostNameItem = "n";
constexpr std::string_view tokenItem = "t";
constexpr std::string_view defaultHostName = "Mac";

} // namespace

std::string PairingInvitation::url() const {
  std::string text(scheme);
  text.append("://").append(invitationHost).append("?");
  text.append(hostIDItem).append("=").append(UrlQuery::percentEncode(hostID));
  text.append("&").append(hostNameItem).append("=").append(UrlQuery::percentEncode(hostName));
  text.append("&").append(tokenItem).append("=").append(Base32::encode(token.view()));
  return text;
}

std::optional<PairingInvitation> PairingInvitation::fromUrl(std::string_view text) {
  const auto url = UrlQuery::parse(text);
  // A link without "//" has no host, and an empty optional differs from any text, so it ends here
  // too. The scheme is compared as written, capitals included.
  if (!url || url->scheme != scheme || url->host != invitationHost || !url->query)
    return std::nullopt;
  const auto& items = *url->query;

  const UrlQuery::Item* host = UrlQuery::firstItem(items, hostIDItem);
  if (!host || !host->value || host->value->empty())
    return std::nullopt;

  const UrlQuery::Item* code = UrlQuery::firstItem(items, tokenItem);
  if (!code || !code->value)
    return std::nullopt;
  auto token = Base32::decode(*code->value);
  if (!token || token->size() != Pairing::tokenLength)
    return std::nullopt;

  PairingInvitation invitation;
  invitation.hostID = *host->value;
  const UrlQuery::Item* name = UrlQuery::firstItem(items, hostNameItem);
  // An empty "n=" stays an empty name; the default replaces an absent item or one without "=".
  invitation.hostName = name && name->value ? *name->value : std::string(defaultHostName);
  invitation.token = SecretBytes::adopt(*token);
  return invitation;
}

std::string PairingInvitation::manualCode() const {
  return PairingCode::display(token.view());
}

std::optional<SecretBytes> PairingInvitation::tokenFromManualCode(std::string_view text) {
  return PairingCode::token(text);
}

} // namespace tamberlyn
