/* SPDX-License-Identifier: Apache-2.0 */
/* resource.h - resource ids of QelZan.cpl, read by the resource script and
 * by the code. */
#ifndef QELZAN_RESOURCE_H
#define QELZAN_RESOURCE_H

#define IDI_APPLET 139         /* the applet's icon in the Control Panel */
#define IDS_APPLET_NAME 103    /* "Link Aggregation" */
#define IDS_APPLET_INFO 104    /* "Configures Link Aggregation Settings" */

#endif
