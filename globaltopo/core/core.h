// Driver core: utilities every subsystem uses.
#pragma once

#include "platform/io.h"

// ---------------------------------------------------------------------------
// CPtrList: a doubly linked list of untyped pointers. Nodes come from
// non-paged pool (tag "Lis\0"), one per entry; the list never owns the data.
// It takes no lock: every user guards its own list, reads included. Only the
// count is changed with interlocked operations.
// ---------------------------------------------------------------------------
#define PTRLIST_POOL_TAG '\0siL'

struct PtrListNode
{
    PtrListNode *pNext;
    PtrListNode *pPrev;
    PVOID pData;
};
C_ASSERT(sizeof(PtrListNode) == 24);

typedef PtrListNode *POSITION;

class CPtrList
{
  public:
    CPtrList()
    {
        Init();
    }
    void Init();
    POSITION AddTail(PVOID pData);
    POSITION AddHead(PVOID pData);
    POSITION InsertBefore(POSITION pNode, PVOID pData);
    void RemoveNode(POSITION pNode);
    BOOLEAN RemoveHead(PVOID *ppData);
    BOOLEAN PeekHead(PVOID *ppData) const;
    BOOLEAN PeekTail(PVOID *ppData) const;
    BOOLEAN GetAt(ULONG ulIndex, PVOID *ppData) const;
    LONG GetCount() const
    {
        return m_lCount;
    }
    BOOLEAN IsEmpty() const
    {
        return m_lCount == 0;
    }
    POSITION GetHeadPosition() const
    {
        return m_pHead;
    }
    BOOLEAN GetNext(POSITION *pPosition, PVOID *ppData) const;

  private:
    PtrListNode *NewNode(PVOID pData);

    PtrListNode *m_pHead;
    PtrListNode *m_pTail;
    LONG volatile m_lCount;
};

// ---------------------------------------------------------------------------
// CMutexLock: one kernel mutex behind a small table of operations. It lives
// inside its owner (no reference count). The owner may acquire it again.
// ---------------------------------------------------------------------------
class CMutexLock
{
  public:
    CMutexLock();
    virtual BOOLEAN Acquire();         // waits without time-out, PASSIVE_LEVEL
    virtual BOOLEAN Reserved1();       // does nothing
    virtual BOOLEAN Release();         // releases; no wait follows
    virtual BOOLEAN Reserved2();       // does nothing
    virtual BOOLEAN TryAcquire();      // zero time-out: TRUE when acquired
    virtual BOOLEAN ReleaseNonPaged(); // Release, callable from non-paged code

  private:
    KMUTEX m_Mutex;
};

// ---------------------------------------------------------------------------
// CSettingsStore: every persistent setting of the driver lives below the
// "Settings" subkey of the device's driver key. PASSIVE_LEVEL only; no lock:
// concurrent writers of one value leave the last write.
// ---------------------------------------------------------------------------
#define SETTINGS_READ 1
#define SETTINGS_WRITE 2

class CSettingsStore
{
  public:
    // Reads (mode 1) or writes (mode 2) one value of type REG_SZ, REG_BINARY
    // or REG_DWORD under "Settings", or under its subkey when one is named.
    // A read copies the stored bytes, whatever their registry type, when they
    // fit the caller's buffer; otherwise STATUS_UNSUCCESSFUL and the buffer
    // is left alone.
    static NTSTATUS AccessValue(PDEVICE_OBJECT pFdo, ULONG ulMode, PCWSTR pszSubKey, PCWSTR pszValueName,
                                ULONG ulType, PVOID pBuffer, ULONG ulLength);
    // AccessValue without subkey, as REG_BINARY.
    static NTSTATUS AccessNamed(PDEVICE_OBJECT pFdo, ULONG ulMode, PVOID pBuffer, ULONG ulLength,
                                PCWSTR pszValueName);
    // AccessNamed on the value "<name><index>".
    static NTSTATUS AccessIndexed(PDEVICE_OBJECT pFdo, ULONG ulMode, PVOID pBuffer, ULONG ulLength,
                                  PCWSTR pszValueName, ULONG ulIndex);
};

// ---------------------------------------------------------------------------
// CIniReader: imports a product's default settings from an INI file in the
// system folder into "Settings", once per version of the file. The file is
// CR LF text; the section "ORVATH" maps the device's first hardware id to
// the name of the sections that hold its values.
// ---------------------------------------------------------------------------
#define INI_READER_POOL_TAG 'INIP' // "PINI"
#define INI_BUFFER_POOL_TAG 'INI ' // " INI"
#define INI_LINE_BUFFER_SIZE 4098
#define INI_MAX_LINE 4096

class CIniReader
{
  public:
    explicit CIniReader(PDEVICE_OBJECT pFdo);
    ~CIniReader();

    NTSTATUS BuildPath();
    ULONG ReadVersion();
    NTSTATUS OpenDeviceSection();
    void ImportAll();
    void Close();

  private:
    NTSTATUS Open();
    void CloseFile();
    LONG ReadLine();
    BOOLEAN FindSection(PCSTR pszSection);
    BOOLEAN FindDeviceSection();
    BOOLEAN NextDeviceSection(BOOLEAN *pbPending, CHAR *pszSubKey);
    void ImportSection(BOOLEAN *pbPending, PCSTR pszSubKey);
    BOOLEAN ParseVersionLine(LONG lLength, ULONG *pulVersion);
    BOOLEAN ParseValueLine(LONG lLength, PCSTR pszSubKey);

    HANDLE m_hFile;
    IO_STATUS_BLOCK m_IoStatus;
    PUCHAR m_pLine;
    CHAR m_szDeviceSection[50];
    CHAR m_szDeviceKey[100];
    LARGE_INTEGER m_ReadPosition;
    ULONG m_ulReadLimit;
    PDEVICE_OBJECT m_pFdo;
    WCHAR m_szPath[50];
    LONG m_lLineLength; // length of the line in the buffer (the pending line)
};

// Value of an INI number token (decimal, or hexadecimal after "0x").
ULONG ParseIniNumber(PCSTR pszToken, ULONG ulLength);

// Runs the whole import at device initialisation: path, version check
// against "IniVersion", device section, values, "IniVersion" update.
void ImportIniSettings(PDEVICE_OBJECT pFdo);
