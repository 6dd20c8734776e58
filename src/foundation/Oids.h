#pragma once

// Every object identifier the engine writes or looks for, in dotted form, named once. Each is a
// character array, so it reads as text, as a std::string (map keys) and as a std::string_view.

namespace tavremul::Oid {

// ---- Name attributes ----
inline constexpr char commonName[] = "2.5.4.3";
inline constexpr char surname[] = "2.5.4.4";
inline constexpr char serialNumber[] = "2.5.4.5";
inline constexpr char countryName[] = "2.5.4.6";
inline constexpr char localityName[] = "2.5.4.7";
inline constexpr char stateOrProvinceName[] = "2.5.4.8";
inline constexpr char streetAddress[] = "2.5.4.9";
inline constexpr char organizationName[] = "2.5.4.10";
inline constexpr char organizationalUnitName[] = "2.5.4.11";
inline constexpr char title[] = "2.5.4.12";
inline constexpr char givenName[] = "2.5.4.42";
inline constexpr char organizationIdentifier[] = "2.5.4.97";
inline constexpr char emailAddress[] = "1.2.840.113549.1.9.1";
inline constexpr char domainComponent[] = "0.9.2342.19200300.100.1.25";

// ---- Certificate and CRL extensions ----
inline constexpr char subjectKeyIdentifier[] = "2.5.29.14";
inline constexpr char keyUsage[] = "2.5.29.15";
inline constexpr char subjectAltName[] = "2.5.29.17";
inline constexpr char basicConstraints[] = "2.5.29.19";
inline constexpr char crlReason[] = "2.5.29.21";
inline constexpr char nameConstraints[] = "2.5.29.30";
inline constexpr char crlDistributionPoints[] = "2.5.29.31";
inline constexpr char authorityKeyIdentifier[] = "2.5.29.35";
inline constexpr char extendedKeyUsage[] = "2.5.29.37";
inline constexpr char authorityInfoAccess[] = "1.3.6.1.5.5.7.1.1";

// Access methods of the Authority Information Access extension.
inline constexpr char ocspAccess[] = "1.3.6.1.5.5.7.48.1";
inline constexpr char caIssuersAccess[] = "1.3.6.1.5.5.7.48.2";

// Extended key usages.
inline constexpr char serverAuth[] = "1.3.6.1.5.5.7.3.1";
inline constexpr char ocspSigning[] = "1.3.6.1.5.5.7.3.9";

// ---- Digest algorithms ----
inline constexpr char sha1[] = "1.3.14.3.2.26";
inline constexpr char sha256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr char sha384[] = "2.16.840.1.101.3.4.2.2";
inline constexpr char sha512[] = "2.16.840.1.101.3.4.2.3";

// ---- Keys and signature algorithms ----
inline constexpr char rsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char sha1WithRSAEncryption[] = "1.2.840.113549.1.1.5";
inline constexpr char sha256WithRSAEncryption[] = "1.2.840.113549.1.1.11";
inline constexpr char sha384WithRSAEncryption[] = "1.2.840.113549.1.1.12";
inline constexpr char sha512WithRSAEncryption[] = "1.2.840.113549.1.1.13";
inline constexpr char rsassaPss[] = "1.2.840.113549.1.1.10";
inline constexpr char mgf1[] = "1.2.840.113549.1.1.8";
// The arc below which every elliptic-curve key and ECDSA identifier lies.
inline constexpr char ansiX962[] = "1.2.840.10045";
inline constexpr char ecPublicKey[] = "1.2.840.10045.2.1";
inline constexpr char prime256v1[] = "1.2.840.10045.3.1.7";
inline constexpr char ecdsaWithSHA256[] = "1.2.840.10045.4.3.2";
inline constexpr char ecdsaWithSHA384[] = "1.2.840.10045.4.3.3";
inline constexpr char ecdsaWithSHA512[] = "1.2.840.10045.4.3.4";

// ---- CMS content types and attributes ----
inline constexpr char data[] = "1.2.840.113549.1.7.1";
inline constexpr char signedData[] = "1.2.840.113549.1.7.2";
inline constexpr char contentType[] = "1.2.840.113549.1.9.3";
inline constexpr char messageDigest[] = "1.2.840.113549.1.9.4";
inline constexpr char signingTime[] = "1.2.840.113549.1.9.5";
inline constexpr char tstInfo[] = "1.2.840.113549.1.9.16.1.4";
inline constexpr char signatureTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";
inline constexpr char signingCertificateV2[] = "1.2.840.113549.1.9.16.2.47";

}  // namespace tavremul::Oid
