// The operations that say where the operations inside them take their data from: archive opens a KEG
// archive on one of the two archive channels, base sets the prefix of repack input names, and disc
// makes sure a disc is present and makes its root the source path. Each end tag undoes its element.
//
// All six act in the execute phase only; in the validate phase the open elements check their
// attributes, and the other phases leave them alone, so during the conflict check no archive is open.
// Every phase's ResetPass closes what a stopped phase left open.
//
// Objects are made with a static Create(out, attributes) as every operation class is; the end tags
// take no attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Operation.h"

struct KFileArchive;

// archive
class OpenArchive : public Operation {
public:
    // The folders a path may be relative to (attribute origin).
    enum Origin : uint32_t {
        kOriginSource = 0,     // "disc" and "source": the current source path
        kOriginTarget = 1,     // the current target path
        kOriginInstaller = 2,  // the bootstrap folder
        kOriginBundle = 3,     // the application bundle's resources
        kOriginRoot = 4,       // the path stands alone
    };

    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    // origin: a keyword as written; an unknown one is an error and keeps the origin.
    OpResult SetOrigin(const char* value);
    // signature: "modulus/exponent/text", the key parts in hex. Asks for the check in any case; the
    // key and the text are taken only when the exponent is there, else the library's own key is used.
    OpResult SetSignature(const char* value);

    OpResult Validate() override;
    // Opens the archive under the name it has before the current pass and pushes it on its channel.
    // An open that fails, and an archive whose signature does not hold, leave an entry without an
    // archive instead, so that the end tag still closes only what this element opened.
    OpResult Execute() override;

    std::string path;
    std::string view;
    uint32_t origin = kOriginSource;
    int32_t channel = 0;
    bool checkSignature = false;
    bool optional = false;
    std::vector<uint8_t> keyModulus;
    std::vector<uint8_t> keyExponent;
    std::string signatureText;
    // A key part that is not made of hexadecimal byte pairs: the check fails without being tried.
    bool keyUnreadable = false;

    // The folder of the current origin, in the form the install state keeps paths.
    std::string GetOriginFolder() const;
};

// </archive>: closes the archive opened last, on either channel.
class CloseArchive : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Execute() override;
};

// base
class OpenBase : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Execute() override;

    std::string path;
};

// </base>
class CloseBase : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Execute() override;
};

// disc
class RequestCD : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    // A mounted disc, else the check file in the bootstrap folder, else the user is asked; a
    // cancelled request cancels the install.
    OpResult Execute() override;

    std::string checkFile;    // with_file
    std::string volumeTitle;  // with_title
    std::string displayName;  // name
};

// </disc>: empties the source path and the discs asked for.
class CloseDisc : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Execute() override;
};

// The bytes of a hexadecimal text, two digits a byte in the order of the text; an odd last digit
// is dropped. False when a pair is not two hexadecimal digits; the bytes are then all 0.
bool DecodeHexBytes(const std::string& text, std::vector<uint8_t>* bytes);

// The key and the signed text of a signature value "modulus/exponent/text", the key parts in hex.
// They are taken only when the exponent is there; else all three stay empty, which checks with the
// archive library's default key and an empty text. False when a key part is not made of
// hexadecimal byte pairs: a check with that key must fail without being tried.
bool ReadSignatureKey(const std::string& value, std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent,
                      std::string* text);

// Whether the open archive's strong signature holds for the key (empty parts: the default key) and
// the text.
bool CheckArchiveSignature(KFileArchive* archive, const std::vector<uint8_t>& modulus,
                           const std::vector<uint8_t>& exponent, const std::string& text);
