// Values the app is built with. None of them is stored or changed at run time.

/** Host-name suffix of the overlay VPN (Tailscale's MagicDNS names). */
export const VPN_DOMAIN_SUFFIX = "ts.net";

/** The product's web site and the pages the app links to. */
export const SITE_URL = "https://qel.plomvark.com";
export const INSTALL_URL = `${SITE_URL}/install`;
export const PROXY_HELP_URL = `${SITE_URL}/help/proxy`;
