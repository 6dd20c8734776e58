' Makes OpenDocument text files and signs each with LibreOffice's own document signer, as its
' "Digital Signatures" dialog would, but with a certificate chosen here instead of by a person.
' The certificates come from the NSS database named by MOZILLA_CERTIFICATE_FOLDER.
'   LIBREOFFICE_SIGN_OUT   the folder the files are written to
'   LIBREOFFICE_SIGN_JOBS  "<part of a subject>|<file name>" pairs separated by blanks
' Writes "log.txt" into the output folder: one line per signed file, then "done", or the error;
' then ends LibreOffice.
Sub SignDocuments
    Dim folder As String, report As String, i As Integer, k As Integer
    Dim jobs, parts, certificates, certificate, document, stream, factory, writable, reading
    Dim initializer, signer, meta, signatures, fileAccess, out, found As Boolean
    Dim hidden(0) As New com.sun.star.beans.PropertyValue
    Dim storeArgs(0) As New com.sun.star.beans.PropertyValue
    Const READWRITE = 7
    hidden(0).Name = "Hidden"
    hidden(0).Value = True
    storeArgs(0).Name = "FilterName"
    storeArgs(0).Value = "writer8"
    folder = Environ("LIBREOFFICE_SIGN_OUT")
    report = ""
    On Error GoTo failed
    initializer = createUnoService("com.sun.star.xml.crypto.SEInitializer")
    certificates = initializer.createSecurityContext("").getSecurityEnvironment().getPersonalCertificates()
    jobs = Split(Environ("LIBREOFFICE_SIGN_JOBS"), " ")
    For i = 0 To UBound(jobs)
        parts = Split(jobs(i), "|")
        found = False
        For k = 0 To UBound(certificates)
            If InStr(certificates(k).SubjectName, parts(0)) > 0 Then
                certificate = certificates(k)
                found = True
            End If
        Next k
        If Not found Then Error 1

        document = StarDesktop.loadComponentFromURL("private:factory/swriter", "_blank", 0, hidden())
        document.getText().setString("Merhaba d" & Chr(252) & "nya, " & Chr(351) & "u belge imzal" & Chr(305) & ".")
        document.storeToURL(ConvertToURL(folder & "/" & parts(1)), storeArgs())
        document.close(True)

        ' As LibreOffice's own document signer does: one storage to write the signature into and
        ' a second over the same stream for the signer to read the package from.
        fileAccess = createUnoService("com.sun.star.ucb.SimpleFileAccess")
        stream = fileAccess.openFileReadWrite(ConvertToURL(folder & "/" & parts(1)))
        factory = createUnoService("com.sun.star.embed.StorageFactory")
        writable = factory.createInstanceWithArguments(Array(stream, READWRITE))
        signer = com.sun.star.security.DocumentDigitalSignatures.createWithVersion("1.2")
        meta = writable.openStorageElement("META-INF", READWRITE)
        signatures = meta.openStreamElement(signer.getDocumentContentSignatureDefaultStreamName(), READWRITE)
        reading = factory.createInstanceWithArguments(Array(stream, READWRITE))
        If Not signer.signDocumentWithCertificate(certificate, reading, signatures) Then Error 2
        meta.commit()
        writable.commit()
        stream.getOutputStream().closeOutput()
        report = report & "signed " & parts(1) & Chr(10)
    Next i
    report = report & "done" & Chr(10)
    GoTo finish
failed:
    report = report & "error " & Err & " " & Error$ & " (line " & Erl & ")" & Chr(10)
    Resume finish
finish:
    out = FreeFile
    Open folder & "/log.txt" For Output As #out
    Print #out, report
    Close #out
    StarDesktop.terminate()
End Sub
