// The proxies of the network settings on macOS, which programs started from the Finder get
// instead of proxy environment variables.
#include "platform/system_proxies.h"

#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using shared::http::ProxySettings;

// An absent value, a value of another type and a failed conversion all give an empty string, so
// callers can pass a dictionary lookup straight in.
std::string text_of(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID())
    return {};
  const auto string = static_cast<CFStringRef>(value);
  // A null here is no error: the string merely has no UTF-8 storage to point into, and the copy
  // below takes over.
  if (const char* fast = CFStringGetCStringPtr(string, kCFStringEncodingUTF8))
    return fast;
  // The maximum leaves out the terminating null, hence the one byte more.
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(string, text.data(), size, kCFStringEncodingUTF8))
    return {};
  // The buffer has the worst-case size, so it is cut at the terminator: a ten-letter ASCII host
  // keeps ten bytes.
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// A missing or non-numeric value stays 0, which reads as "off" for a switch and as port 0.
int number_of(CFTypeRef value) {
  int number = 0;
  if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &number);
  return number;
}

// Host and port are filled in even when the proxy is off, so enabled has to be looked at first.
ProxySettings::Proxy proxy_of(CFDictionaryRef settings, CFStringRef enable, CFStringRef host,
                              CFStringRef port) {
  return {
      .enabled = number_of(CFDictionaryGetValue(settings, enable)) != 0,
      .host = text_of(CFDictionaryGetValue(settings, host)),
      .port = number_of(CFDictionaryGetValue(settings, port)),
  };
}

}  // namespace

std::optional<shared::http::ProxySettings> system_proxies() {
  CFDictionaryRef settings = CFNetworkCopySystemProxySettings();
  if (settings == nullptr)
    return std::nullopt;
  ProxySettings result{
      .http = proxy_of(settings, kCFNetworkProxiesHTTPEnable, kCFNetworkProxiesHTTPProxy,
                       kCFNetworkProxiesHTTPPort),
      .https = proxy_of(settings, kCFNetworkProxiesHTTPSEnable, kCFNetworkProxiesHTTPSProxy,
                        kCFNetworkProxiesHTTPSPort),
      .socks = proxy_of(settings, kCFNetworkProxiesSOCKSEnable, kCFNetworkProxiesSOCKSProxy,
                        kCFNetworkProxiesSOCKSPort),
      .exclude_simple_hostnames =
          number_of(CFDictionaryGetValue(settings, kCFNetworkProxiesExcludeSimpleHostnames)) != 0,
  };
  // Borrowed from settings, like every value looked up in it, so it is read before the release
  // below and not released itself.
  const CFTypeRef exceptions = CFDictionaryGetValue(settings, kCFNetworkProxiesExceptionsList);
  if (exceptions != nullptr && CFGetTypeID(exceptions) == CFArrayGetTypeID()) {
    const auto list = static_cast<CFArrayRef>(exceptions);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i)
      result.exceptions.push_back(text_of(CFArrayGetValueAtIndex(list, i)));
  }
  // The copy call made this function the owner; result holds its own strings and numbers by now.
  CFRelease(settings);
  return result;
}

}  // namespace platform
