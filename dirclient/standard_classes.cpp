// The standard object classes, from their published definitions: names, superclasses, kinds.
#include "dirclient/standard_classes.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

struct StandardClass {
  const char* names;      // the class's names, separated by blanks
  const char* superiors;  // separated by blanks
  SchemaClassKind kind;
};

constexpr SchemaClassKind kAbs = SchemaClassKind::kAbstract;
constexpr SchemaClassKind kStr = SchemaClassKind::kStructural;
constexpr SchemaClassKind kAux = SchemaClassKind::kAuxiliary;

// Where two published hierarchies disagree, a class sits below both superclasses: only the
// order of descent among the classes an entry lists matters, and both agree on that.
constexpr StandardClass kStandardClasses[] = {
    // RFC 4512, RFC 3296 (referrals), RFC 3672 (subentries), RFC 2589 (dynamic objects).
    {"top", "", kAbs},
    {"alias", "top", kStr},
    {"extensibleObject", "top", kAux},
    {"subschema", "top", kAux},
    {"referral", "top", kStr},
    {"subentry", "top", kStr},
    {"collectiveAttributeSubentry", "top", kAux},
    {"dynamicObject", "top", kAux},
    // RFC 4519 and the classes of RFC 2256 that it kept out.
    {"applicationProcess", "top", kStr},
    {"country", "top", kStr},
    {"dcObject", "top", kAux},
    {"device", "top", kStr},
    {"groupOfNames", "top", kStr},
    {"groupOfUniqueNames", "top", kStr},
    {"locality", "top", kStr},
    {"organization", "top", kStr},
    {"organizationalPerson", "person", kStr},
    {"organizationalRole", "top", kStr},
    {"organizationalUnit", "top", kStr},
    {"person", "top", kStr},
    {"residentialPerson", "person", kStr},
    {"uidObject", "top", kAux},
    {"applicationEntity", "top", kStr},
    {"dSA", "applicationEntity", kStr},
    {"dmd", "top", kStr},
    {"labeledURIObject", "top", kAux},
    // RFC 4523 (certificates).
    {"pkiUser", "top", kAux},
    {"pkiCA", "top", kAux},
    {"cRLDistributionPoint", "top", kStr},
    {"deltaCRL", "top", kAux},
    {"strongAuthenticationUser", "top", kAux},
    {"userSecurityInformation", "top", kAux},
    {"certificationAuthority", "top", kAux},
    {"certificationAuthority-V2", "certificationAuthority", kAux},
    // RFC 4524 (COSINE) and the pilot classes of its predecessor.
    {"account", "top", kStr},
    {"document", "top", kStr},
    {"documentSeries", "top", kStr},
    {"domain", "top", kStr},
    {"domainRelatedObject", "top", kAux},
    {"friendlyCountry", "country", kStr},
    {"rFC822LocalPart", "domain", kStr},
    {"room", "top", kStr},
    {"simpleSecurityObject", "top", kAux},
    {"pilotPerson newPilotPerson", "person", kStr},
    {"dNSDomain", "domain", kStr},
    {"pilotOrganization", "organization organizationalUnit", kStr},
    {"pilotDSA", "dSA", kStr},
    {"qualityLabelledData", "top", kAux},
    // RFC 2798; Active Directory puts inetOrgPerson below user.
    {"inetOrgPerson", "organizationalPerson user", kStr},
    // RFC 2307 and its successor 2307bis. posixGroup is structural in the first and auxiliary
    // in the second: as auxiliary, a group that is only a posixGroup still counts as one, and
    // a groupOfNames that is also a posixGroup counts as a groupOfNames.
    {"posixAccount", "top", kAux},
    {"shadowAccount", "top", kAux},
    {"posixGroup", "top", kAux},
    {"ipService", "top", kStr},
    {"ipProtocol", "top", kStr},
    {"oncRpc", "top", kStr},
    {"ipHost", "top", kAux},
    {"ipNetwork", "top", kStr},
    {"nisNetgroup", "top", kStr},
    {"nisMap", "top", kStr},
    {"nisObject", "top", kStr},
    {"ieee802Device", "top", kAux},
    {"bootableDevice", "top", kAux},
    {"nisKeyObject", "top", kAux},
    {"nisDomainObject", "top", kAux},
    {"automountMap", "top", kStr},
    {"automount", "top", kStr},
    // The other schemas that OpenLDAP servers commonly load: openldap, misc, dyngroup, duaconf
    // (RFC 4876), java (RFC 2713), corba (RFC 2714), namedobject, pmi, dsee, ppolicy, glue.
    {"OpenLDAPorg", "organization", kStr},
    {"OpenLDAPou", "organizationalUnit", kStr},
    {"OpenLDAPperson", "pilotPerson inetOrgPerson", kStr},
    {"OpenLDAPdisplayableObject", "", kAux},
    {"inetLocalMailRecipient", "top", kAux},
    {"nisMailAlias", "top", kStr},
    {"groupOfURLs", "top", kStr},
    {"dgIdentityAux", "top", kAux},
    {"DUAConfigProfile", "top", kStr},
    {"javaContainer", "top", kStr},
    {"javaObject", "top", kAbs},
    {"javaSerializedObject", "javaObject", kAux},
    {"javaMarshalledObject", "javaObject", kAux},
    {"javaNamingReference", "javaObject", kAux},
    {"corbaContainer", "top", kStr},
    {"corbaObject", "top", kAbs},
    {"corbaObjectReference", "corbaObject", kAux},
    {"namedObject", "top", kStr},
    {"namedPolicy", "namedObject", kStr},
    {"pmiUser", "top", kAux},
    {"pmiAA", "top", kAux},
    {"pmiSOA", "top", kAux},
    {"attCertCRLDistributionPt", "top", kAux},
    {"pmiDelegationPath", "top", kAux},
    {"privilegePolicy", "top", kAux},
    {"protectedPrivilegePolicy", "top", kAux},
    {"changeLogEntry", "top", kStr},
    {"pwdPolicy", "top", kAux},
    {"glue", "top", kStr},
    // Classes that Samba, sudo, OpenSSH and 389 Directory Server add to many trees.
    {"sambaSamAccount", "top", kAux},
    {"sambaGroupMapping", "top", kAux},
    {"sambaDomain", "top", kStr},
    {"sambaUnixIdPool", "top", kAux},
    {"sambaIdmapEntry", "top", kAux},
    {"sambaSidEntry", "top", kStr},
    {"sudoRole", "top", kStr},
    {"ldapPublicKey", "top", kAux},
    {"inetUser", "top", kAux},
    {"nsContainer", "top", kStr},
    {"ldapSubEntry", "top", kStr},
    // Active Directory: the classes of domain and configuration partitions.
    {"user", "organizationalPerson", kStr},
    {"computer", "user", kStr},
    {"contact", "organizationalPerson", kStr},
    {"group", "top", kStr},
    {"container", "top", kStr},
    {"domainDNS", "domain", kStr},
    {"builtinDomain", "top", kStr},
    {"foreignSecurityPrincipal", "top", kStr},
    {"mailRecipient", "top", kAux},
    {"securityPrincipal", "top", kAux},
    {"samDomain", "top", kAux},
    {"samDomainBase", "top", kAux},
    {"securityObject", "top", kAbs},
    {"samServer", "securityObject", kStr},
    {"leaf", "top", kAbs},
    {"connectionPoint", "leaf", kAbs},
    {"serviceConnectionPoint", "connectionPoint", kStr},
    {"printQueue", "connectionPoint", kStr},
    {"volume", "connectionPoint", kStr},
    {"groupPolicyContainer", "container", kStr},
    {"rpcContainer", "container", kStr},
    {"trustedDomain", "leaf", kStr},
    {"secret", "leaf", kStr},
    {"lostAndFound", "top", kStr},
    {"infrastructureUpdate", "top", kStr},
    {"rIDManager", "top", kStr},
    {"rIDSet", "top", kStr},
    {"fileLinkTracking", "top", kStr},
    {"dnsZone", "top", kStr},
    {"dnsNode", "top", kStr},
    {"msDS-PasswordSettings", "leaf", kStr},
    {"msDS-PasswordSettingsContainer", "top", kStr},
    {"msDS-QuotaContainer", "top", kStr},
    {"physicalLocation", "locality", kStr},
    {"configuration", "top", kStr},
    {"crossRef", "top", kStr},
    {"crossRefContainer", "top", kStr},
    {"classSchema", "top", kStr},
    {"attributeSchema", "top", kStr},
    {"displaySpecifier", "top", kStr},
    {"controlAccessRight", "top", kStr},
    {"site", "top", kStr},
    {"sitesContainer", "top", kStr},
    {"siteLink", "top", kStr},
    {"siteLinkBridge", "top", kStr},
    {"subnet", "top", kStr},
    {"subnetContainer", "top", kStr},
    {"server", "top", kStr},
    {"serversContainer", "top", kStr},
    {"applicationSettings", "top", kAbs},
    {"applicationSiteSettings", "top", kAbs},
    {"nTDSDSA", "applicationSettings", kStr},
    {"nTDSDSARO", "nTDSDSA", kStr},
    {"nTDSSiteSettings", "applicationSiteSettings", kStr},
    {"nTDSConnection", "leaf", kStr},
    {"nTDSService", "top", kStr},
    {"queryPolicy", "top", kStr},
    {"interSiteTransport", "top", kStr},
    {"interSiteTransportContainer", "top", kStr},
};

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const size_t end = std::min(text.find(' '), text.size());
    if (end > 0) words.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return words;
}

}  // namespace

void AddStandardClasses(SchemaModel* model) {
  const size_t most = model->classes.size() + std::size(kStandardClasses);
  model->classes.reserve(most);
  model->names.reserve(most);
  for (const StandardClass& standard : kStandardClasses) {
    SchemaClass entry;
    entry.names = Words(standard.names);
    entry.name = entry.names.front();
    entry.superiors = Words(standard.superiors);
    entry.kind = standard.kind;
    AddSchemaClass(model, std::move(entry));
  }
}
