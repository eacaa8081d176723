package com.varkol.qelm.servicemesh;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMServiceMesh extends NativeHandle {
    public QELMServiceMesh(long configHandle) {
        super(available(new0(configHandle), QELMServiceMesh.class), QELMServiceMesh::free0);
    }

    public static native long new0(long config);

    public static native void free0(long handle);
}
