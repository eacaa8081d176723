package com.varkol.qelm.servicemesh;

import com.varkol.qelm.NativeHandle;

/**
 * Not available from Java, which cannot make a {@code QELMServiceMeshConfig}: the constructor throws
 * NullPointerException for the handle 0 and IllegalArgumentException for any other number.
 */
public final class QELMServiceMesh extends NativeHandle {
    public QELMServiceMesh(long configHandle) {
        super(available(new0(configHandle), QELMServiceMesh.class), QELMServiceMesh::free0);
    }

    public static native long new0(long config);

    public static native void free0(long handle);
}
