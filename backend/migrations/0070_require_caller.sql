-- One caller check for the procedures that run as their owner: each acts only for the
-- signed-in account of the request, and a request without one is refused with the
-- procedure's name.

create or replace function public.require_caller(p_procedure text)
returns uuid
language plpgsql
stable
set search_path = ''
as $$
declare
    v_caller uuid := auth.uid();
begin
    if v_caller is null then
        raise exception '%: not signed in', p_procedure using errcode = 'insufficient_privilege';
    end if;
    return v_caller;
end;
$$;

-- Called only from inside the procedures, which run as the owner; no API role calls it.
revoke all on function public.require_caller(text) from public, anon, authenticated, service_role;

-- The procedures as they last stood, each with the shared check in place of its own.
create or replace function public.rotate_group_epoch_atomic(
    p_conversation_id uuid,
    p_epoch integer,
    p_creator_id uuid,
    p_reason text,
    p_wraps jsonb,
    p_actor_key_id uuid default null)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller  uuid := public.require_caller('rotate_group_epoch_atomic');
    v_current integer;
begin
    if p_creator_id is distinct from v_caller then
        raise exception 'rotate_group_epoch_atomic: the creator must be the caller'
            using errcode = 'insufficient_privilege';
    end if;
    if not exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = v_caller
                     and p.left_at is null and coalesce(p.invite_status, 'accepted') = 'accepted') then
        raise exception 'rotate_group_epoch_atomic: the caller is not an active participant'
            using errcode = 'insufficient_privilege';
    end if;
    if p_actor_key_id is not null and not exists (
            select 1 from public.user_public_keys k
            where k.key_id = p_actor_key_id and k.user_id = v_caller and k.is_active) then
        raise exception 'rotate_group_epoch_atomic: p_actor_key_id is not the active identity key of the caller'
            using errcode = 'insufficient_privilege';
    end if;

    if exists (select 1 from public.group_encryption_epochs e
               where e.conversation_id = p_conversation_id and e.epoch = p_epoch) then
        raise exception 'rotate_group_epoch_atomic: epoch % of % exists already', p_epoch, p_conversation_id
            using errcode = 'unique_violation';
    end if;
    select coalesce(max(e.epoch), 0) into v_current
        from public.group_encryption_epochs e where e.conversation_id = p_conversation_id;
    if p_epoch is distinct from v_current + 1 then
        raise exception 'rotate_group_epoch_atomic: epoch must be % (the current epoch + 1)', v_current + 1
            using errcode = 'invalid_parameter_value';
    end if;

    if p_wraps is null or jsonb_typeof(p_wraps) <> 'array' or jsonb_array_length(p_wraps) = 0 then
        raise exception 'rotate_group_epoch_atomic: p_wraps must be a non-empty array'
            using errcode = 'invalid_parameter_value';
    end if;
    if exists (select 1 from jsonb_array_elements(p_wraps) w
               where coalesce(w ->> 'target_user_id', '') = '' or coalesce(w ->> 'ciphertext', '') = ''
                  or coalesce(w ->> 'iv', '') = '') then
        raise exception 'rotate_group_epoch_atomic: every wrap needs target_user_id, ciphertext and iv'
            using errcode = 'invalid_parameter_value';
    end if;
    if (select count(*) from jsonb_array_elements(p_wraps))
       <> (select count(distinct w ->> 'target_user_id') from jsonb_array_elements(p_wraps) w) then
        raise exception 'rotate_group_epoch_atomic: one wrap per target'
            using errcode = 'invalid_parameter_value';
    end if;
    if not exists (select 1 from jsonb_array_elements(p_wraps) w
                   where (w ->> 'target_user_id')::uuid = v_caller) then
        raise exception 'rotate_group_epoch_atomic: a wrap for the creator is required'
            using errcode = 'invalid_parameter_value';
    end if;
    if exists (select 1 from jsonb_array_elements(p_wraps) w
               where not exists (select 1 from public.participants p
                                 where p.conversation_id = p_conversation_id
                                   and p.user_id = (w ->> 'target_user_id')::uuid
                                   and p.left_at is null)) then
        raise exception 'rotate_group_epoch_atomic: every wrap target must be an active participant'
            using errcode = 'invalid_parameter_value';
    end if;

    -- A concurrent creator of the same epoch meets the primary key here: 23505 as well.
    insert into public.group_encryption_epochs (conversation_id, epoch, created_by, reason, actor_key_id)
        values (p_conversation_id, p_epoch, v_caller, p_reason, p_actor_key_id);
    insert into public.group_key_wraps (conversation_id, epoch, target_user_id, ciphertext, iv, auth_tag)
        select p_conversation_id, p_epoch, (w ->> 'target_user_id')::uuid, w ->> 'ciphertext', w ->> 'iv', null
        from jsonb_array_elements(p_wraps) w;
end;
$$;

create or replace function public.revoke_account_device(p_device_id text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('revoke_account_device');
begin
    update public.account_devices
       set revoked_at = coalesce(revoked_at, now())
     where device_id = p_device_id and user_id = v_caller;
    if not found then
        raise exception 'revoke_account_device: velm_code=unknown_device' using errcode = 'P0001';
    end if;
end;
$$;

create or replace function public.claim_identity_key(p_key_id uuid, p_device_id text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('claim_identity_key');
begin
    if not exists (select 1 from public.account_devices d
                   where d.device_id = p_device_id and d.user_id = v_caller and d.revoked_at is null) then
        raise exception 'claim_identity_key: velm_code=unknown_device' using errcode = 'P0001';
    end if;
    if not exists (select 1 from public.user_public_keys k where k.key_id = p_key_id and k.user_id = v_caller) then
        raise exception 'claim_identity_key: velm_code=unknown_key' using errcode = 'P0001';
    end if;
    -- Serialise with a concurrent reset of the same account.
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));
    if not exists (select 1 from public.user_public_keys k where k.user_id = v_caller and k.is_active) then
        update public.user_public_keys set is_active = true where key_id = p_key_id;
    end if;
    update public.account_devices set identity_key_id = p_key_id
     where device_id = p_device_id and user_id = v_caller;
end;
$$;

create or replace function public.reset_identity_key(p_public_key text, p_device_id text,
                                                     p_revoke_others boolean default true)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller    uuid := public.require_caller('reset_identity_key');
    v_linked_at timestamptz;
    v_signed_in timestamptz := public.session_authenticated_at();
    v_others    integer;
    v_version   integer;
    v_key_id    uuid := gen_random_uuid();
begin
    if p_public_key is null or length(p_public_key) = 0 then
        raise exception 'reset_identity_key: a public key is required' using errcode = '22023';
    end if;
    if not public.is_published_p256_key(p_public_key) then
        raise exception 'reset_identity_key: the public key is not the base64 of a 65-byte uncompressed P-256 point'
            using errcode = '22023';
    end if;
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));

    select d.linked_at into v_linked_at from public.account_devices d
     where d.device_id = p_device_id and d.user_id = v_caller and d.revoked_at is null;
    if not found then
        raise exception 'reset_identity_key: velm_code=unknown_device' using errcode = 'P0001';
    end if;

    if v_signed_in is null or v_signed_in < now() - interval '5 minutes' then
        raise exception 'reset_identity_key: velm_code=recent_reauth_required' using errcode = 'P0001';
    end if;

    select count(*) into v_others from public.account_devices d
     where d.user_id = v_caller and d.device_id <> p_device_id and d.revoked_at is null;
    if v_others > 0 and not coalesce(p_revoke_others, false) then
        raise exception 'reset_identity_key: velm_code=other_devices_linked' using errcode = 'P0001';
    end if;
    -- A device that has only just joined may not push out the devices that were there.
    if v_others > 0 and v_linked_at > now() - interval '24 hours' then
        raise exception 'reset_identity_key: velm_code=bootstrap_too_young' using errcode = 'P0001';
    end if;

    select coalesce(max(k.key_version), 0) into v_version from public.user_public_keys k where k.user_id = v_caller;
    update public.user_public_keys set is_active = false where user_id = v_caller and is_active;
    insert into public.user_public_keys (key_id, user_id, public_key, key_version, algorithm, is_active, key_type)
    values (v_key_id, v_caller, p_public_key, v_version + 1, 'ECDH_P256', true, 'master');

    update public.account_devices set identity_key_id = v_key_id
     where device_id = p_device_id and user_id = v_caller;
    if coalesce(p_revoke_others, false) then
        update public.account_devices set revoked_at = now()
         where user_id = v_caller and device_id <> p_device_id and revoked_at is null;
    end if;
    return v_key_id::text;
end;
$$;

revoke all on function public.rotate_group_epoch_atomic(uuid, integer, uuid, text, jsonb, uuid) from public, anon;
revoke all on function public.revoke_account_device(text) from public, anon;
revoke all on function public.claim_identity_key(uuid, text) from public, anon;
revoke all on function public.reset_identity_key(text, text, boolean) from public, anon;
grant execute on function public.rotate_group_epoch_atomic(uuid, integer, uuid, text, jsonb, uuid) to authenticated, service_role;
grant execute on function public.revoke_account_device(text) to authenticated;
grant execute on function public.claim_identity_key(uuid, text) to authenticated;
grant execute on function public.reset_identity_key(text, text, boolean) to authenticated;
