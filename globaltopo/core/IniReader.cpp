// INI import: a product's default settings, shipped as a text file in the
// system folder, are copied into "Settings" once per version of the file.
#include "core/core.h"

#include "platform/portcls.h"

#define INI_DEFAULT_FILE_NAME u"Q4TR.INI"
#define INI_PATH_CCH 50
#define INI_HARDWARE_ID_BYTES 1000
#define INI_MAX_DEVICE_KEY 99
#define INI_MAX_SECTION_NAME 49
#define INI_MAX_HEADER 79
#define INI_MAX_SUBKEY 79
#define INI_MAX_VALUE_NAME 127
#define INI_MAX_TOKEN 79
#define INI_MAX_VERSION_TOKEN 19
#define INI_MAX_DATA 1024
#define INI_MODULE_NAME_BYTES 100

namespace
{
inline BOOLEAN IsBlank(UCHAR c)
{
    return c == ' ' || c == '\t';
}

inline BOOLEAN IsDigit(UCHAR c)
{
    return c >= '0' && c <= '9';
}

inline UCHAR LowerAscii(UCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? (UCHAR)(c + ('a' - 'A')) : c;
}

BOOLEAN StartsWithNoCase(const UCHAR *pLine, LONG lLength, PCSTR pszText, LONG lTextLength)
{
    if (lLength < lTextLength)
        return FALSE;
    for (LONG i = 0; i < lTextLength; ++i)
        if (LowerAscii(pLine[i]) != LowerAscii((UCHAR)pszText[i]))
            return FALSE;
    return TRUE;
}

LONG TextLength(PCSTR psz)
{
    LONG n = 0;
    while (psz[n])
        ++n;
    return n;
}

// Widens 8-bit text into a zero-terminated wide string of at most cch - 1 characters.
void Widen(PWSTR pszOut, ULONG cch, PCSTR pszIn)
{
    ULONG i = 0;
    for (; i + 1 < cch && pszIn[i]; ++i)
        pszOut[i] = (WCHAR)(UCHAR)pszIn[i];
    pszOut[i] = 0;
}
} // namespace

ULONG ParseIniNumber(PCSTR pszToken, ULONG ulLength)
{
    // Sum of each character's value times the base to the power of its
    // distance from the last character, in 32-bit arithmetic; Horner's form
    // gives the same result modulo 2^32.
    const UCHAR *t = reinterpret_cast<const UCHAR *>(pszToken);
    ULONG ulValue = 0;
    if (ulLength >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
    {
        for (ULONG i = 2; i < ulLength; ++i)
        {
            UCHAR c = t[i];
            ULONG ulDigit;
            if (IsDigit(c))
                ulDigit = (ULONG)(c - '0');
            else if (c >= 'a' && c <= 'f')
                ulDigit = (ULONG)(c - 87);
            else
                ulDigit = (ULONG)((LONG)c - 55);
            ulValue = ulValue * 16 + ulDigit;
        }
        return ulValue;
    }
    if (ulLength == 0 || !IsDigit(t[0]))
        return 0;
    for (ULONG i = 0; i < ulLength; ++i)
        ulValue = ulValue * 10 + (ULONG)((LONG)t[i] - '0');
    return ulValue;
}

CIniReader::CIniReader(PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    m_hFile = nullptr;
    RtlZeroMemory(&m_IoStatus, sizeof(m_IoStatus));
    m_pLine = nullptr;
    m_szDeviceSection[0] = 0;
    m_szDeviceKey[0] = 0;
    m_ReadPosition.QuadPart = 0;
    m_ulReadLimit = 0x7FFFFFFF;
    m_pFdo = pFdo;
    m_szPath[0] = 0;
    m_lLineLength = -1;
}

CIniReader::~CIniReader()
{
    PAGED_CODE();
    Close();
}

NTSTATUS CIniReader::BuildPath()
{
    PAGED_CODE();
    PWSTR pHardwareId =
        static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, INI_HARDWARE_ID_BYTES, INI_BUFFER_POOL_TAG));
    if (!pHardwareId)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG ulResult = 0;
    NTSTATUS status =
        PcGetDeviceProperty(m_pFdo, DevicePropertyHardwareID, INI_HARDWARE_ID_BYTES, pHardwareId, &ulResult);
    if (NT_SUCCESS(status))
    {
        // The first string of the list, upper case, as 8-bit text.
        ULONG cch = (ulResult < INI_HARDWARE_ID_BYTES ? ulResult : INI_HARDWARE_ID_BYTES) / sizeof(WCHAR);
        ULONG i = 0;
        for (; i < cch && i < INI_MAX_DEVICE_KEY && pHardwareId[i]; ++i)
        {
            WCHAR c = RtlUpcaseUnicodeChar(pHardwareId[i]);
            m_szDeviceKey[i] = (CHAR)(c <= 0xFF ? c : '?');
        }
        m_szDeviceKey[i] = 0;
        if (i == 0)
            status = STATUS_UNSUCCESSFUL; // no key: no line of the file can name this device
    }
    ExFreePoolWithTag(pHardwareId, INI_BUFFER_POOL_TAG);
    if (!NT_SUCCESS(status))
        return status;

    // The file name, unless the settings name another.
    WCHAR szModule[INI_MODULE_NAME_BYTES / sizeof(WCHAR) + 1];
    RtlZeroMemory(szModule, sizeof(szModule));
    CSettingsStore::AccessNamed(m_pFdo, SETTINGS_READ, szModule, INI_MODULE_NAME_BYTES, u"ModuleName");
    status = RtlStringCchPrintfW(m_szPath, INI_PATH_CCH, u"\\SystemRoot\\%s",
                                 szModule[0] ? szModule : INI_DEFAULT_FILE_NAME);
    if (!NT_SUCCESS(status))
        return status; // a truncated path would name another file

    m_pLine = static_cast<PUCHAR>(ExAllocatePoolZero(PagedPool, INI_LINE_BUFFER_SIZE, INI_BUFFER_POOL_TAG));
    return m_pLine ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CIniReader::Open()
{
    PAGED_CODE();
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, m_szPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    m_ReadPosition.QuadPart = 0;
    m_lLineLength = -1;
    return ZwCreateFile(&m_hFile, GENERIC_READ, &attributes, &m_IoStatus, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

void CIniReader::CloseFile()
{
    PAGED_CODE();
    if (m_hFile)
    {
        ZwClose(m_hFile);
        m_hFile = nullptr;
    }
}

void CIniReader::Close()
{
    PAGED_CODE();
    CloseFile();
    if (m_pLine)
    {
        ExFreePoolWithTag(m_pLine, INI_BUFFER_POOL_TAG);
        m_pLine = nullptr;
    }
}

LONG CIniReader::ReadLine()
{
    PAGED_CODE();
    if (!m_hFile || !m_pLine)
        return -1;
    LONG lCount = 0;
    for (;;)
    {
        UCHAR c = 0;
        NTSTATUS status = STATUS_END_OF_FILE;
        m_IoStatus.Information = 0;
        if (m_ReadPosition.LowPart < m_ulReadLimit)
            status = ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, &c, 1, &m_ReadPosition, nullptr);
        if (!NT_SUCCESS(status) || m_IoStatus.Information == 0)
        {
            // The end of the file also ends a last line that has no CR LF.
            if (lCount == 0)
                return -1;
            m_pLine[lCount] = '\r';
            m_pLine[lCount + 1] = '\n';
            return lCount;
        }
        if (c == '\r')
        {
            m_pLine[lCount] = '\r';
            m_pLine[lCount + 1] = '\n';
            m_ReadPosition.LowPart += 2;
            return lCount;
        }
        m_pLine[lCount++] = c;
        m_ReadPosition.LowPart += 1;
        if (lCount >= INI_MAX_LINE)
            return lCount; // an overlong line goes on as the next line
    }
}

BOOLEAN CIniReader::FindSection(PCSTR pszSection)
{
    PAGED_CODE();
    CHAR szHeader[INI_MAX_HEADER + 1];
    if (!NT_SUCCESS(RtlStringCbPrintfA(szHeader, sizeof(szHeader), "[%s]", pszSection)))
        return FALSE;
    LONG lHeader = TextLength(szHeader);
    for (;;)
    {
        LONG lLength = ReadLine();
        if (lLength < 0)
            return FALSE;
        if (lLength >= lHeader && RtlCompareMemory(m_pLine, szHeader, (SIZE_T)lHeader) == (SIZE_T)lHeader)
            return TRUE;
    }
}

BOOLEAN CIniReader::ParseVersionLine(LONG lLength, ULONG *pulVersion)
{
    PAGED_CODE();
    const UCHAR *line = m_pLine;
    LONG p = 0;
    while (p < lLength && IsBlank(line[p]))
        ++p;
    if (p >= lLength || line[p] == ';')
        return FALSE; // empty or comment: not the version line
    *pulVersion = 0;
    while (p < lLength && line[p] != '=')
        ++p;
    if (p >= lLength)
        return TRUE; // no value: version 0
    ++p;
    while (p < lLength && IsBlank(line[p]))
        ++p;
    LONG lStart = p;
    while (p < lLength && !IsBlank(line[p]) && line[p] != ',' && line[p] != ';')
        ++p;
    if (p - lStart <= INI_MAX_VERSION_TOKEN)
        *pulVersion = ParseIniNumber(reinterpret_cast<PCSTR>(line + lStart), (ULONG)(p - lStart));
    return TRUE;
}

ULONG CIniReader::ReadVersion()
{
    PAGED_CODE();
    ULONG ulVersion = 0;
    if (!NT_SUCCESS(Open()))
        return 0;
    if (FindSection("VERSION"))
    {
        for (;;)
        {
            LONG lLength = ReadLine();
            if (lLength < 0 || (lLength > 0 && m_pLine[0] == '['))
                break;
            if (ParseVersionLine(lLength, &ulVersion))
                break;
        }
    }
    CloseFile();
    return ulVersion;
}

BOOLEAN CIniReader::FindDeviceSection()
{
    PAGED_CODE();
    LONG lKey = TextLength(m_szDeviceKey);
    for (;;)
    {
        LONG lLength = ReadLine();
        if (lLength < 0 || (lLength > 0 && m_pLine[0] == '['))
            return FALSE;
        if (!StartsWithNoCase(m_pLine, lLength, m_szDeviceKey, lKey))
            continue;
        LONG p = lKey;
        while (p < lLength && IsBlank(m_pLine[p]))
            ++p;
        if (p < lLength)
            ++p; // the separator
        while (p < lLength && IsBlank(m_pLine[p]))
            ++p;
        LONG lStart = p;
        while (p < lLength && !IsBlank(m_pLine[p]) && m_pLine[p] != ';')
            ++p;
        if (p - lStart > INI_MAX_SECTION_NAME)
            continue; // no section can have that name
        RtlCopyMemory(m_szDeviceSection, m_pLine + lStart, (SIZE_T)(p - lStart));
        m_szDeviceSection[p - lStart] = 0;
        return TRUE;
    }
}

NTSTATUS CIniReader::OpenDeviceSection()
{
    PAGED_CODE();
    NTSTATUS status = Open();
    if (!NT_SUCCESS(status))
        return status;
    if (!FindSection("ORVATH") || !FindDeviceSection())
    {
        CloseFile();
        return STATUS_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

BOOLEAN CIniReader::NextDeviceSection(BOOLEAN *pbPending, CHAR *pszSubKey)
{
    PAGED_CODE();
    LONG lSection = TextLength(m_szDeviceSection);
    for (;;)
    {
        LONG lLength = *pbPending ? m_lLineLength : ReadLine();
        *pbPending = FALSE;
        if (lLength < 0)
            return FALSE;
        const UCHAR *line = m_pLine;
        if (lLength < lSection + 2 || line[0] != '[' ||
            RtlCompareMemory(line + 1, m_szDeviceSection, (SIZE_T)lSection) != (SIZE_T)lSection)
            continue;
        LONG p = lSection + 1;
        if (line[p] == ']')
        {
            pszSubKey[0] = 0;
            return TRUE;
        }
        if (line[p] != ':')
            continue;
        LONG lStart = ++p;
        while (p < lLength && line[p] != ']')
            ++p;
        if (p >= lLength || p == lStart || p - lStart > INI_MAX_SUBKEY)
            continue; // no closing bracket, or an empty or overlong subkey
        RtlCopyMemory(pszSubKey, line + lStart, (SIZE_T)(p - lStart));
        pszSubKey[p - lStart] = 0;
        return TRUE;
    }
}

BOOLEAN CIniReader::ParseValueLine(LONG lLength, PCSTR pszSubKey)
{
    PAGED_CODE();
    const UCHAR *line = m_pLine;
    LONG p = 0;
    while (p < lLength && IsBlank(line[p]))
        ++p;
    if (p >= lLength || line[p] == ';')
        return FALSE;

    LONG lName = p;
    while (p < lLength && !IsBlank(line[p]) && line[p] != '=')
        ++p;
    LONG lNameLength = p - lName;
    if (lNameLength > INI_MAX_VALUE_NAME)
        return FALSE;
    while (p < lLength && line[p] != '=')
        ++p;
    if (p >= lLength)
        return FALSE; // no "=": not a value line
    ++p;

    UCHAR binary[INI_MAX_DATA];
    WCHAR text[INI_MAX_DATA / sizeof(WCHAR)];
    ULONG ulBinary = 0, ulText = 0;
    BOOLEAN bLastText = TRUE; // no token at all: an empty string
    while (p < lLength && line[p] != ';')
    {
        UCHAR c = line[p];
        if (IsBlank(c) || c == ',')
        {
            ++p;
            continue;
        }
        LONG lToken = p;
        while (p < lLength && !IsBlank(line[p]) && line[p] != ',' && line[p] != ';')
            ++p;
        ULONG ulToken = (ULONG)(p - lToken);
        PCSTR pszToken = reinterpret_cast<PCSTR>(line + lToken);
        if (ulToken > INI_MAX_TOKEN)
            return FALSE;
        if (ulToken == 4 && pszToken[0] == '0' && (pszToken[1] == 'x' || pszToken[1] == 'X'))
        {
            if (ulBinary + 1 > INI_MAX_DATA)
                return FALSE;
            binary[ulBinary++] = (UCHAR)ParseIniNumber(pszToken, ulToken);
            bLastText = FALSE;
        }
        else if (IsDigit((UCHAR)pszToken[0]))
        {
            if (ulBinary + sizeof(ULONG) > INI_MAX_DATA)
                return FALSE;
            ULONG ulValue = ParseIniNumber(pszToken, ulToken);
            for (ULONG i = 0; i < sizeof(ULONG); ++i)
                binary[ulBinary++] = (UCHAR)(ulValue >> (8 * i));
            bLastText = FALSE;
        }
        else
        {
            if ((ulText + ulToken) * sizeof(WCHAR) > INI_MAX_DATA)
                return FALSE;
            for (ULONG i = 0; i < ulToken; ++i)
                text[ulText++] = (WCHAR)(UCHAR)pszToken[i];
            bLastText = TRUE;
        }
    }

    CHAR szName[INI_MAX_VALUE_NAME + 1];
    RtlCopyMemory(szName, line + lName, (SIZE_T)lNameLength);
    szName[lNameLength] = 0;
    WCHAR szWideName[INI_MAX_VALUE_NAME + 1];
    Widen(szWideName, INI_MAX_VALUE_NAME + 1, szName);
    WCHAR szWideSubKey[INI_MAX_SUBKEY + 1];
    Widen(szWideSubKey, INI_MAX_SUBKEY + 1, pszSubKey);

    // A value that cannot be written is skipped; the line still counts as a value line.
    NTSTATUS status;
    if (bLastText)
        status = CSettingsStore::AccessValue(m_pFdo, SETTINGS_WRITE, szWideSubKey[0] ? szWideSubKey : nullptr,
                                             szWideName, REG_SZ, text, ulText * sizeof(WCHAR));
    else
        status = CSettingsStore::AccessValue(m_pFdo, SETTINGS_WRITE, szWideSubKey[0] ? szWideSubKey : nullptr,
                                             szWideName, REG_BINARY, binary, ulBinary);
    if (NT_SUCCESS(status))
        DbgPrint("INI import: value %s under Settings%s%s\n", szName, pszSubKey[0] ? "\\" : "", pszSubKey);
    return TRUE;
}

void CIniReader::ImportSection(BOOLEAN *pbPending, PCSTR pszSubKey)
{
    PAGED_CODE();
    for (;;)
    {
        LONG lLength = ReadLine();
        if (lLength < 0)
            return;
        if (lLength > 0 && m_pLine[0] == '[')
        {
            m_lLineLength = lLength;
            *pbPending = TRUE;
            return;
        }
        if (ParseValueLine(lLength, pszSubKey))
            continue;
        // After a blank, comment or refused line the section ends with the
        // next line, which the search for the next header examines.
        lLength = ReadLine();
        if (lLength < 0)
            return;
        m_lLineLength = lLength;
        *pbPending = TRUE;
        return;
    }
}

void CIniReader::ImportAll()
{
    PAGED_CODE();
    DbgPrint("INI import: %ls, section [%s] for %s\n", m_szPath, m_szDeviceSection, m_szDeviceKey);
    BOOLEAN bPending = FALSE;
    CHAR szSubKey[INI_MAX_SUBKEY + 1];
    while (NextDeviceSection(&bPending, szSubKey))
        ImportSection(&bPending, szSubKey);
}

NTSTATUS ImportIniSettings(PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    CIniReader *pReader = new (NonPagedPool, INI_READER_POOL_TAG) CIniReader(pFdo);
    if (!pReader)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(pReader->BuildPath()))
    {
        ULONG ulFileVersion = pReader->ReadVersion();
        ULONG ulStoredVersion = 0;
        CSettingsStore::AccessNamed(pFdo, SETTINGS_READ, &ulStoredVersion, sizeof(ulStoredVersion), u"IniVersion");
        if (ulStoredVersion < ulFileVersion && NT_SUCCESS(pReader->OpenDeviceSection()))
        {
            pReader->ImportAll();
            CSettingsStore::AccessNamed(pFdo, SETTINGS_WRITE, &ulFileVersion, sizeof(ulFileVersion),
                                        u"IniVersion");
        }
    }
    pReader->Close();
    pReader->~CIniReader();
    ExFreePoolWithTag(pReader, INI_READER_POOL_TAG);
    return STATUS_SUCCESS;
}
