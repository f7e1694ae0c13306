#include "platform/font_files.h"

#include <fontconfig/fontconfig.h>

namespace velm::platform {

namespace {

bool isWebFont(const QString& file) {
    return file.endsWith(u".woff2", Qt::CaseInsensitive) || file.endsWith(u".woff", Qt::CaseInsensitive);
}

// A rule refusing exactly these files: a pattern on the file name, which a glob's '*' and
// '?' in a path could widen.
QByteArray rejectionRule(const QStringList& files) {
    QByteArray rule = "<fontconfig><selectfont><rejectfont>";
    for (const QString& file : files) {
        rule += "<pattern><patelt name=\"file\"><string>" + file.toHtmlEscaped().toUtf8() +
                "</string></patelt></pattern>";
    }
    rule += "</rejectfont></selectfont></fontconfig>";
    return rule;
}

}  // namespace

QStringList familyFontFiles(const QString& family) {
    QStringList files;
    const QByteArray name = family.toUtf8();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.constData()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
            files << QString::fromUtf8(reinterpret_cast<const char*>(file));
        }
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return files;
}

QStringList webCopiesBesidePlainFiles(const QStringList& files) {
    QStringList web;
    bool plain = false;
    for (const QString& file : files) {
        if (isWebFont(file)) {
            web << file;
        } else {
            plain = true;
        }
    }
    return plain ? web : QStringList();
}

QStringList preferPlainFontFiles(const QStringList& families) {
    if (!FcInit()) return {};
    QStringList leftOut;
    for (const QString& family : families) leftOut << webCopiesBesidePlainFiles(familyFontFiles(family));
    if (leftOut.isEmpty()) return {};
    // Fonts once built ignore rules added later: the same configuration is read again with
    // the rule and built anew.
    FcConfig* config = FcConfigCreate();
    if (!config) return {};
    const QByteArray rule = rejectionRule(leftOut);
    const bool made = FcConfigParseAndLoad(config, nullptr, FcTrue) &&
                      FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rule.constData()), FcTrue) &&
                      FcConfigBuildFonts(config) && FcConfigSetCurrent(config);
    // Made current, it is not released here: it lives as long as the process reads fonts,
    // and an older fontconfig takes no reference of its own when it is made current.
    if (!made) {
        FcConfigDestroy(config);
        return {};
    }
    return leftOut;
}

}  // namespace velm::platform
